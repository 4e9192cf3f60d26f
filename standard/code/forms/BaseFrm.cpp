// The base form: creation steps, form counters, grid layouts in the settings, developer hot keys
// and Enter on a data-bound grid.
#include "BaseFrm.h"

#include "BaseVariables.h"
#include "DataSetModel.h"
#include "DebugFrm.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QSettings>
#include <QShowEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <memory>
#include <optional>

// Runs the life of a form: set-up after construction, counting of existing and shown forms per
// class, saving and restoring of grid headers, and keyboard shortcuts. AfterConstruction must
// follow the constructor, because it fixes the class name under which counters and layouts are
// kept. Showing the form restores its layouts and closing it stores them, each once per showing
// through a shared flag. Key releases come in through an application-wide event filter and lead to
// the debug tools or to a grid's double-click action. One embedded form at a time is tracked for
// the whole program.
std::function<void(TFrmBase *)> DebugToolsClosedHook;
bool DisableGridLayouts = false;

namespace
{

std::vector<TFormCounter> g_FormCounters; // main thread only
// A QPointer turns null by itself when the form is destroyed elsewhere, so CloseEmbedded never
// touches a dead form.
QPointer<TFrmBase> g_EmbeddedForm;

// The settings that stand in for the registry's current-user key: organisation and application
// are the path's first two keys, the rest are groups.
struct TLayoutStore {
    // Held by pointer because a QSettings can be neither copied nor moved, while the struct is
    // returned by value and kept in an optional.
    std::unique_ptr<QSettings> settings;
    QString group;
};

// "A/B/C/D" opens organisation A and application B with group "C/D". Empty parts are skipped, so a
// leading or doubled slash does not shift the keys, and value() gives an empty string where the
// path is too short. The group is not entered on the settings object: callers put it in front of
// each key themselves.
TLayoutStore OpenStore(const QString &path)
{
    QStringList keys = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString organisation = keys.value(0);
    const QString application = keys.value(1);
    keys = keys.mid(2);
    TLayoutStore store;
    store.settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                 organisation, application);
    store.group = keys.join(QLatin1Char('/'));
    return store;
}

// QSettings reports a failed write only through its status, so this belongs after sync(). Only an
// access error throws.
void CheckStore(const QSettings &settings)
{
    if (settings.status() == QSettings::AccessError)
        throw std::runtime_error(
            QStringLiteral("No es posible escribir la configuración visual en \"%1\"")
                .arg(settings.fileName())
                .toStdString());
}

// Last part of each key; the full form is group/storage name/HeaderState.
const QString kStateKey = QStringLiteral("HeaderState");

// The dataset model behind a view, through any proxies.
TDataSetModel *DataSetModelOf(QAbstractItemModel *model)
{
    // Unwraps one proxy per turn; a null model, or one that is neither a dataset model nor a
    // proxy, ends the search with null.
    while (model) {
        if (auto *ds = qobject_cast<TDataSetModel *>(model))
            return ds;
        auto *proxy = qobject_cast<QAbstractProxyModel *>(model);
        model = proxy ? proxy->sourceModel() : nullptr;
    }
    return nullptr;
}

// Whether anyone handles a view's double click: Qt keeps that question protected.
struct TViewPeek : QTableView {
    bool HasReceivers(const QMetaMethod &signal) const { return isSignalConnected(signal); }
};

} // namespace

// The live vector, not a copy: a class counted for the first time can reallocate it and invalidate
// references and iterators into it.
const std::vector<TFormCounter> &FormCounters()
{
    return g_FormCounters;
}

// Never fails: an unknown class is added with both counts at zero, so the callers can index with
// the result directly. Names are compared and stored in upper case, so "TFrmMain" and "TFRMMAIN"
// share one entry.
int FindFormCounter(const QString &className)
{
    const QString upper = className.toUpper();
    for (size_t i = 0; i < g_FormCounters.size(); ++i)
        if (g_FormCounters[i].ClassName.toUpper() == upper)
            return int(i);
    g_FormCounters.push_back({upper, 0, 0});
    return int(g_FormCounters.size()) - 1;
}

void IncFormExisting(const QString &className)
{
    ++g_FormCounters[size_t(FindFormCounter(className))].Existing;
}

void DecFormExisting(const QString &className)
{
    --g_FormCounters[size_t(FindFormCounter(className))].Existing;
}

void IncFormShown(const QString &className)
{
    ++g_FormCounters[size_t(FindFormCounter(className))].Shown;
}

void DecFormShown(const QString &className)
{
    --g_FormCounters[size_t(FindFormCounter(className))].Shown;
}

QString FormLayoutKey(const QString &className)
{
    return GridLayoutRegistryPath(false) + QLatin1Char('/') + className;
}

const QString &BrantileStyleSheet()
{
    static const QString sheet = QStringLiteral(
        "QTableView { background: white; alternate-background-color: #F4F4F4;"
        " gridline-color: #D2D2D2; selection-background-color: #316AC5;"
        " selection-color: white; }"
        "QHeaderView::section { background: #D2D2D2; color: black; padding: 2px;"
        " border: 0px; border-right: 1px solid #A0A0A0; border-bottom: 1px solid #A0A0A0;"
        " font-weight: bold; }");
    return sheet;
}

// --- Construction
// ---------------------------------------------------------------------------------

TFrmBase::TFrmBase(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FrmBase"));
    setWindowTitle(QStringLiteral("FrmBase"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    SetClientSize(678, 456);
    // The form sees the keys of all its controls first.
    qApp->installEventFilter(this);
}

// Uses the stored name because metaObject() in this destructor would name TFrmBase, not the
// derived class. A form that never went through FormCreate was not counted and is not subtracted.
TFrmBase::~TFrmBase()
{
    if (m_Created)
        DecFormExisting(m_ClassName);
}

// A fixed form has equal minimum and maximum sizes that would clamp resize(), so both limits are
// moved together.
void TFrmBase::SetClientSize(int width, int height)
{
    if (m_FixedBorder)
        setFixedSize(width, height);
    else
        resize(width, height);
}

void TFrmBase::SetFixedBorder(bool fixed)
{
    m_FixedBorder = fixed;
    if (fixed) {
        setFixedSize(size());
    } else {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
}

// Cannot be part of the constructor, where metaObject() still describes TFrmBase. The default
// connection is set before InitForm, so a connection chosen there with SetConnection stays in
// force, and ApplyConnection then runs on the initialised form.
void TFrmBase::AfterConstruction()
{
    m_ClassName = QString::fromLatin1(metaObject()->className());
    m_GridsReset = false;
    m_Connection = DefaultConnection;
    InitForm();
    ApplyConnection();
    FormCreate();
}

void TFrmBase::FormCreate()
{
    // Keeps the count at one per form if FormCreate is called again.
    if (m_Created)
        return;
    m_Created = true;
    IncFormExisting(m_ClassName);
}

void TFrmBase::SetConnection(TZConnection *connection)
{
    m_Connection = connection;
    ApplyConnection();
}

void TFrmBase::ApplyConnection()
{
    AssignConnections(m_Connection, this);
}

// Works on the connection passed in, not on m_Connection; the callee takes the arguments in a
// different order.
void TFrmBase::LogActivity(const QString &action, const QString &user, TZConnection *connection,
                           const QString &object, int objectNumber)
{
    RegistraActividad(connection, action, user, object, objectNumber);
}

// --- Show and close -----------------------------------------------------------------------------

void TFrmBase::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimised window is
    // restored. Skipping them and repeated shows keeps IncFormShown paired with DecFormShown and
    // keeps column changes made meanwhile.
    if (event->spontaneous() || m_ShownNow)
        return;
    m_ShownNow = true;
    GuardSlot([this] { RestoreGridLayouts(this); });
    IncFormShown(m_ClassName);
}

// May be reached twice in one closing: QDialog::closeEvent rejects a visible dialog, which runs
// done(), and closeEvent then calls this again. The flag makes the second call do nothing.
void TFrmBase::FormClose()
{
    if (!m_ShownNow)
        return;
    m_ShownNow = false;
    GuardSlot([this] { StoreGridLayouts(this); });
    DecFormShown(m_ClassName);
}

void TFrmBase::done(int result)
{
    FormClose();
    QDialog::done(result);
}

void TFrmBase::closeEvent(QCloseEvent *event)
{
    QDialog::closeEvent(event);
    // A refused close leaves the form open, so it must still count as shown.
    if (event->isAccepted())
        FormClose();
}

// --- Grid layouts
// ---------------------------------------------------------------------------------

template <class F> void TFrmBase::WalkGrids(QObject *component, F &&visit)
{
    // The component itself is not visited, only what lies below it, and the search does not go
    // inside a grid once found.
    for (QObject *child : component->children()) {
        if (auto *view = qobject_cast<QTableView *>(child)) {
            visit(view);
        } else if (auto *widget = qobject_cast<QWidget *>(child)) {
            // Another form shown inside this one keeps its own layouts.
            if (!qobject_cast<TFrmBase *>(widget))
                WalkGrids(widget, visit);
        }
    }
}

// Builds the name from the inside out: a grid "Grid" in "Panel1" in "Tabs" gives "Panel1", then
// "Tabs_Panel1", and finally "Tabs_Panel1_Grid". A grid directly on the form gives just "Grid".
// Renaming or moving a control changes the key, so the layout saved before is no longer found.
void TFrmBase::GetGridViewStorageName(QTableView *view, QString &name) const
{
    QString text;
    for (QWidget *w = view->parentWidget(); w && w != this; w = w->parentWidget()) {
        // Qt's own inner widgets (a scroll area's viewport, a tab widget's stack) have names
        // of Qt's, or none: the layout key names only the form's own controls.
        if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        text = text.isEmpty() ? w->objectName() : w->objectName() + QLatin1Char('_') + text;
    }
    if (!text.isEmpty())
        text += QLatin1Char('_');
    name = text + view->objectName();
}

void TFrmBase::RestoreGridLayouts(QObject *component)
{
    if (!PersistGridLayouts() || DisableGridLayouts)
        return;
    // Opened at the first grid that persists its layout, so a form without one never touches the
    // settings.
    std::optional<TLayoutStore> store;
    WalkGrids(component, [&](QTableView *view) {
        if (!PersistGridView(view))
            return;
        if (!store)
            store = OpenStore(FormLayoutKey(m_ClassName));
        QString name;
        GetGridViewStorageName(view, name);
        const QVariant state = store->settings->value(store->group + QLatin1Char('/') + name +
                                                      QLatin1Char('/') + kStateKey);
        // With nothing stored, the header stays as the form set it up.
        if (state.isValid())
            view->horizontalHeader()->restoreState(state.toByteArray());
    });
}

void TFrmBase::StoreGridLayouts(QObject *component)
{
    // After a reset the headers on screen still have the old layout; storing them at close would
    // bring back what was just erased.
    if (!PersistGridLayouts() || DisableGridLayouts || m_GridsReset)
        return;
    std::optional<TLayoutStore> store;
    WalkGrids(component, [&](QTableView *view) {
        if (!PersistGridView(view))
            return;
        if (!store)
            store = OpenStore(FormLayoutKey(m_ClassName));
        QString name;
        GetGridViewStorageName(view, name);
        store->settings->setValue(store->group + QLatin1Char('/') + name + QLatin1Char('/') +
                                      kStateKey,
                                  view->horizontalHeader()->saveState());
    });
    if (store) {
        store->settings->sync();
        CheckStore(*store->settings);
    }
}

void TFrmBase::EraseGridLayout(const QString &storageName)
{
    TLayoutStore store = OpenStore(FormLayoutKey(m_ClassName));
    // Removing a group key takes everything stored beneath it, the header state included.
    store.settings->remove(store.group + QLatin1Char('/') + storageName);
    store.settings->sync();
    CheckStore(*store.settings);
}

void TFrmBase::ResetGridLayouts(QObject *component)
{
    WalkGrids(component, [&](QTableView *view) {
        QString name;
        GetGridViewStorageName(view, name);
        EraseGridLayout(name);
    });
    m_GridsReset = true;
    if (component == this)
        RestoreGridLayouts(this);
}

// --- Keys and developer tools
// ---------------------------------------------------------------------

bool TFrmBase::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyRelease) {
        auto *w = qobject_cast<QWidget *>(watched);
        // Once per key: the release as it reaches the window's focused widget (or the window
        // itself when nothing in it has the focus); not again as it travels to the parents.
        QWidget *focus = focusWidget();
        // The filter sees the events of the whole application, so each form picks out those of its
        // own window. An embedded form is no longer a window, so its keys belong to the window
        // around it.
        if (w && w->window() == this && (focus ? w == focus : w == this)) {
            auto *key = static_cast<QKeyEvent *>(event);
            // A held key produces repeated releases; only the real one counts.
            if (!key->isAutoRepeat()) {
                const int code = key->key();
                const Qt::KeyboardModifiers mods = key->modifiers();
                GuardSlot([&] { FormKeyUp(code, mods); });
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFrmBase::FormKeyUp(int key, Qt::KeyboardModifiers modifiers)
{
    const Qt::KeyboardModifiers all = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier;
    // All three must be down; other modifiers do not matter. The return below keeps such
    // combinations away from the Enter handling.
    if ((modifiers & all) == all) {
        if (key == Qt::Key_D)
            OpenDebugTools();
        else if (IsDebugMode() && key == Qt::Key_F)
            ShowFocusedControl();
        return;
    }
    // The keypad modifier is left out of the mask on purpose of the test below: Enter on the
    // numeric keypad carries it and must still pass.
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (held || (key != Qt::Key_Return && key != Qt::Key_Enter))
        return;
    QWidget *focus = focusWidget();
    QTableView *view = qobject_cast<QTableView *>(focus);
    // Looks one level up, which covers a grid's header or viewport. A cell editor is a child of
    // the viewport, so Enter inside it is not taken as a double click.
    if (!view && focus)
        view = qobject_cast<QTableView *>(focus->parentWidget());
    if (!view)
        return;
    TDataSetModel *model = DataSetModelOf(view->model());
    if (!model || !model->DataSet())
        return;
    const TDataSetState state = model->DataSet()->State();
    // While a record is being edited or inserted, Enter must not start the double-click action.
    if (state == dsEdit || state == dsInsert)
        return;
    static const QMetaMethod doubleClicked = QMetaMethod::fromSignal(&QTableView::doubleClicked);
    if (!static_cast<TViewPeek *>(view)->HasReceivers(doubleClicked))
        return;
    // The index is invalid when the grid has no current cell, so receivers have to check it.
    emit view->doubleClicked(view->currentIndex());
}

void TFrmBase::ShowFocusedControl()
{
    QWidget *focus = focusWidget();
    if (!focus) {
        ShowMessage(QStringLiteral("Focused control: (ninguno)"));
        return;
    }
    // Shows, for example, "Focused control: Edit1(QLineEdit) ".
    ShowMessage(QStringLiteral("Focused control: ") + focus->objectName() + QLatin1Char('(') +
                QLatin1String(focus->metaObject()->className()) + QStringLiteral(") "));
}

void TFrmBase::OpenDebugTools()
{
    if (!AllowDebugTools())
        return;
    const int result = ShowDebugForm(this);
    if (result == mrResetGrids)
        ResetGridLayouts(this);
    // Both callbacks run after any grid reset, the program-wide one before the form's own. An
    // empty std::function throws when called, hence the tests.
    if (DebugToolsClosedHook)
        DebugToolsClosedHook(this);
    if (OnDebugToolsClosed)
        OnDebugToolsClosed(this);
}

// --- Embedding
// ------------------------------------------------------------------------------------

void TFrmBase::CloseEmbedded()
{
    if (g_EmbeddedForm) {
        TFrmBase *old = g_EmbeddedForm;
        // Cleared before close(), so a nested call made while the form closes finds nothing and
        // cannot delete it a second time. Closing comes before deletion so that the layouts are
        // stored while the grids still exist.
        g_EmbeddedForm = nullptr;
        old->close();
        delete old;
    }
}

// Does not close the form embedded before; call CloseEmbedded first, or that one is no longer
// tracked. The parent must not be null.
void TFrmBase::EmbedForm(TFrmBase *form, QWidget *parent)
{
    g_EmbeddedForm = form;
    form->setParent(parent, Qt::Widget);
    form->setWindowState(Qt::WindowMaximized);
    // Filling the parent, also when it changes size.
    if (!parent->layout()) {
        auto *layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    parent->layout()->addWidget(form);
    // setParent() hides the widget, so it has to be shown again; this also triggers showEvent and
    // with it the restoring of the layouts.
    form->show();
}
