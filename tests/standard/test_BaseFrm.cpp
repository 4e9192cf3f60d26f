// The base form and the base dialogs: grid layouts kept across instances and erased by the
// developer tools' reset, the form counters, the hot keys, Enter on a data-bound grid, the
// OK/Cancel steps and their error box, the string-list viewer and the button panel's corner.
#include "BaseFrm.h"
#include "BaseVariables.h"
#include "DataSetModel.h"
#include "DebugFrm.h"
#include "ModalTestSupport.h"
#include "OkCancelFrm.h"
#include "ViewStringListFrm.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace modaltest;

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the global
// namespace, where QString lives. Failed comparisons then print the text in quotes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

// A form with one grid on a panel, as descendants build them.
class TFrmGridPrueba : public TFrmBase
{
    Q_OBJECT

public:
    // The object names given here are part of what the tests check: "pnlMain" and "tvList" make up
    // the storage name "pnlMain_tvList", and "edNombre" appears in the focused-control message.
    explicit TFrmGridPrueba(QWidget *owner = nullptr) : TFrmBase(owner)
    {
        auto *panel = new QWidget(this);
        panel->setObjectName("pnlMain");
        panel->setGeometry(0, 0, 600, 400);
        tvList = new QTableView(panel);
        tvList->setObjectName("tvList");
        tvList->setGeometry(0, 0, 600, 400);
        model.setColumnCount(4);
        model.setRowCount(3);
        model.setHorizontalHeaderLabels({"A", "B", "C", "D"});
        tvList->setModel(&model);
        // Sorting is switched on so that the header carries a sort section and order, which the
        // layout test expects to find again in the next instance.
        tvList->setSortingEnabled(true);
        edit = new QLineEdit(this);
        edit->setObjectName("edNombre");
    }
    QStandardItemModel model;
    QTableView *tvList = nullptr;
    QLineEdit *edit = nullptr;
};

class TFrmSinGrid : public TFrmBase
{
    Q_OBJECT

public:
    using TFrmBase::TFrmBase;
};

// Overrides nothing.
class TFrmDialogoPrueba : public TFrmOKCancel
{
    Q_OBJECT

public:
    using TFrmOKCancel::TFrmOKCancel;
    // These three fields script the OK steps: the result of the check, the reasons it gives, and
    // whether accepting may close the dialog. The defaults let a click on OK go through.
    bool valido = true;
    QStringList problemas;
    bool cerrar = true;

protected:
    // The reasons are handed over whatever the result is, so a test can refuse with an empty list
    // as well as with a filled one.
    bool ValidateData(QStringList &Errors) override
    {
        Errors << problemas;
        return valido;
    }
    void AcceptData(bool &CanClose) override { CanClose = cerrar; }
};

namespace
{

// Each test gets its own settings folder and scripted answers for every dialog, so nothing waits
// for a user and no layout stored by one test reaches another.
class BaseForms : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Settings.isValid());
        // QSettings::setPath affects only QSettings objects made afterwards, so it has to run
        // before a test creates a form or opens the settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_Settings.path());
        ClearDialogsShownForTests();
        SetDialogResponderForTests([this](const TDialogRequest &r, QString &value) {
            // Password and save-file requests receive m_Answer as the typed text, and an empty
            // m_Answer stands for a cancelled request. Any other box is answered with OK.
            if (r.kind == TDialogKind::Password || r.kind == TDialogKind::SaveFile) {
                value = m_Answer;
                return m_Answer.isEmpty() ? int(mrCancel) : int(mrOk);
            }
            return int(mrOk);
        });
        // The developer tools are replaced by a counter and a chosen result, so the hot key and
        // the button bar can be tested without opening the real form.
        SetShowDebugFormForTests([this](TFrmBase *) {
            ++m_DebugOpened;
            return m_DebugResult;
        });
    }
    void TearDown() override
    {
        // Both hooks hold lambdas that capture this fixture, so they must be removed before it is
        // destroyed. Debug mode and the administrator password are global too and would carry over
        // into the next test.
        SetShowDebugFormForTests({});
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        SetDebugMode(false);
        AdminPassword.clear();
    }
    QString LayoutFile() const { return m_Settings.path() + "/VORMAK/QUORVANE.conf"; }

    QTemporaryDir m_Settings;
    QString m_Answer;
    int m_DebugOpened = 0;
    // mrCancel closes the tools without asking for anything; a test sets 10 to ask for the grid
    // reset.
    int m_DebugResult = mrCancel;
};

// One sample of each kind of header state: the width of column B, the place where column A is
// shown, and whether column C is hidden.
struct Layout {
    int widthB;
    int visualA;
    bool hiddenC;
};

// Width and hidden state go by logical column, which moving a section does not change; visualIndex
// gives the position on screen. After moveSection(0, 3), column A is still logical 0 but visual 3.
Layout LayoutOf(QTableView *v)
{
    return {v->columnWidth(1), v->horizontalHeader()->visualIndex(0), v->isColumnHidden(2)};
}

} // namespace

TEST_F(BaseForms, GridLayoutsSurviveReopeningUntilTheToolsResetThem)
{
    // The defaults are read from a form that is never shown or closed with done(), before this
    // test has stored a layout. They are the reference for the state after the reset.
    const Layout defaults = [] {
        std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
        return LayoutOf(f->tvList);
    }();
    {
        std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
        f->show();
        f->tvList->setColumnWidth(1, 173);
        f->tvList->horizontalHeader()->moveSection(0, 3);
        f->tvList->setColumnHidden(2, true);
        f->tvList->sortByColumn(3, Qt::DescendingOrder);
        f->done(mrOk);
    }
    QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "VORMAK", "QUORVANE");
    EXPECT_TRUE(stored.contains("CONFVISUAL/TFrmGridPrueba/pnlMain_tvList/HeaderState"))
        << stored.allKeys().join(' ').toStdString();

    // A second instance has to pick up the layout from the settings, since it shares no widget
    // with the first.
    std::unique_ptr<TFrmGridPrueba> again(TFrmBase::Create<TFrmGridPrueba>());
    again->show();
    Layout l = LayoutOf(again->tvList);
    EXPECT_EQ(l.widthB, 173);
    EXPECT_EQ(l.visualA, 3);
    EXPECT_TRUE(l.hiddenC);
    EXPECT_EQ(again->tvList->horizontalHeader()->sortIndicatorSection(), 3);
    EXPECT_EQ(again->tvList->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);

    // The developer tools answer 10 ("Resetear Ini de propiedades de grid").
    m_DebugResult = 10;
    PressKey(again.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    EXPECT_EQ(m_DebugOpened, 1);
    // The live grid still belongs to a form that would store its layout on closing. This flag
    // marks that the reset took place, and the key must still be absent after done() below.
    EXPECT_TRUE(again->GridsReset());
    again->done(mrOk); // stores nothing
    again.reset();
    // The object was opened before the reset, so sync() brings in what other QSettings objects
    // have changed since.
    stored.sync();
    EXPECT_FALSE(stored.contains("CONFVISUAL/TFrmGridPrueba/pnlMain_tvList/HeaderState"));

    std::unique_ptr<TFrmGridPrueba> fresh(TFrmBase::Create<TFrmGridPrueba>());
    fresh->show();
    l = LayoutOf(fresh->tvList);
    EXPECT_EQ(l.widthB, defaults.widthB);
    EXPECT_EQ(l.visualA, defaults.visualA);
    EXPECT_FALSE(l.hiddenC);
    // A change made after the reset shows that storing is suspended only for the instance that was
    // reset, not for the class.
    fresh->tvList->setColumnWidth(3, 99);
    fresh->done(mrOk); // a new instance stores again
    stored.sync();
    EXPECT_TRUE(stored.contains("CONFVISUAL/TFrmGridPrueba/pnlMain_tvList/HeaderState"));
}

TEST_F(BaseForms, StorageNamesFollowTheNamedParents)
{
    std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
    QString name;
    // The named panel becomes the prefix, joined to the grid's own name by an underscore.
    f->GetGridViewStorageName(f->tvList, name);
    EXPECT_EQ(name, "pnlMain_tvList");
    auto *area = new QScrollArea(f.get());
    area->setObjectName("sbLista");
    auto *inner = new QWidget;
    auto *grid = new QTableView(inner);
    grid->setObjectName("tvOtra");
    area->setWidget(inner); // inside Qt's own viewport, in an unnamed widget
    // Between the grid and "sbLista" lie an unnamed widget and Qt's viewport, and neither may add
    // to the name. A key containing them would depend on how the scroll area is built.
    f->GetGridViewStorageName(grid, name);
    EXPECT_EQ(name, "sbLista_tvOtra");
    auto *direct = new QTableView(f.get());
    direct->setObjectName("tvSola");
    // With no named container between grid and form, the grid's name stands alone; the form is not
    // used as a prefix.
    f->GetGridViewStorageName(direct, name);
    EXPECT_EQ(name, "tvSola");
}

TEST_F(BaseForms, LayoutsThatCannotBeStoredAreReportedNotThrown)
{
    // A regular file where the settings folder should be.
    QFile blocker(m_Settings.path() + "/archivo");
    // Opening for writing creates the file. No folder can be made beneath a regular file, so
    // storing the layout fails whatever permissions the test runs with.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker.fileName());
    std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
    f->show();
    f->done(mrOk);
    // The failure must not keep the form open: it closes, and exactly one error box tells the
    // user.
    EXPECT_FALSE(f->isVisible());
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].type, mtError);
    EXPECT_TRUE(DialogsShownForTests()[0].text.contains("configuración visual"));
}

TEST_F(BaseForms, FormsWithoutGridsLeaveTheSettingsAlone)
{
    std::unique_ptr<TFrmSinGrid> f(TFrmBase::Create<TFrmSinGrid>());
    f->show();
    f->done(mrOk);
    // The settings folder is new for each test, so a file here could only come from this form.
    EXPECT_FALSE(QFile::exists(LayoutFile()));
}

TEST_F(BaseForms, CountersShareOneRecordPerClass)
{
    // The lambda returns a copy of the record, so `before` stays a snapshot while the counters
    // move on.
    const auto counter = [](const char *name) {
        return FormCounters()[size_t(FindFormCounter(name))];
    };
    // The counters outlive a single test, so only differences are checked. The name is spelled in
    // three different casings, and all of them must lead to the same record.
    const TFormCounter before = counter("TFRMSINGRID");
    {
        std::unique_ptr<TFrmSinGrid> a(TFrmBase::Create<TFrmSinGrid>());
        std::unique_ptr<TFrmSinGrid> b(TFrmBase::Create<TFrmSinGrid>());
        a->show();
        // Two instances exist but only one was shown, so Existing rises by 2 and Shown by 1.
        // Closing lowers Shown at once, while Existing falls when the instances are destroyed.
        EXPECT_EQ(counter("tfrmsingrid").Existing, before.Existing + 2);
        EXPECT_EQ(counter("TFrmSinGrid").Shown, before.Shown + 1);
        a->done(mrCancel);
        EXPECT_EQ(counter("TFrmSinGrid").Shown, before.Shown);
    }
    EXPECT_EQ(counter("TFrmSinGrid").Existing, before.Existing);
}

TEST_F(BaseForms, HotKeysOpenTheToolsAndNameTheFocusedControl)
{
    std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
    f->show();
    f->activateWindow();
    // The edit needs the focus in an active window, because the last check expects the message to
    // name it.
    f->edit->setFocus();
    const auto all = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier;
    int closed = 0;
    f->OnDebugToolsClosed = [&](TFrmBase *) { ++closed; };
    PressKey(f.get(), Qt::Key_D, all);
    EXPECT_EQ(m_DebugOpened, 1);
    EXPECT_EQ(closed, 1);
    // The tools returned mrCancel, so opening and closing them must not count as a grid reset.
    EXPECT_FALSE(f->GridsReset());
    // Without Alt the combination is a different one, and the count stays at 1.
    PressKey(f.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(m_DebugOpened, 1);

    PressKey(f.get(), Qt::Key_F, all);
    // The focus key is silent outside debug mode; the same key press after SetDebugMode(true)
    // gives one box.
    EXPECT_TRUE(DialogsShownForTests().empty());
    SetDebugMode(true);
    PressKey(f.get(), Qt::Key_F, all);
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].text, "Focused control: edNombre(QLineEdit) ");
}

TEST_F(BaseForms, EnterOnADataBoundGridActsAsADoubleClick)
{
    std::unique_ptr<TFrmGridPrueba> f(TFrmBase::Create<TFrmGridPrueba>());
    TDataSet ds;
    ds.Open();
    TDataSetModel model(&ds);
    f->tvList->setModel(&model);
    f->show();
    f->activateWindow();
    f->tvList->setFocus();
    int clicks = 0;
    PressKey(f.get(), Qt::Key_Return); // no handler yet: nothing
    QObject::connect(f->tvList, &QTableView::doubleClicked, [&] { ++clicks; });
    PressKey(f.get(), Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    PressKey(f.get(), Qt::Key_Enter);
    EXPECT_EQ(clicks, 2);
    // Enter with a modifier is not the plain key, so the count has to stay at 2 for Shift, Ctrl
    // and Alt alike.
    for (auto mods : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier}) {
        PressKey(f.get(), Qt::Key_Return, mods);
        EXPECT_EQ(clicks, 2);
    }
    ds.Append(); // a record being inserted
    PressKey(f.get(), Qt::Key_Return);
    EXPECT_EQ(clicks, 2);
    // A grid that is not data-bound is left to itself.
    ds.Cancel();
    // The insert was cancelled first, so the missing click below can only be due to the model not
    // being a TDataSetModel.
    QStandardItemModel plain(2, 2);
    f->tvList->setModel(&plain);
    PressKey(f.get(), Qt::Key_Return);
    EXPECT_EQ(clicks, 2);
}

TEST_F(BaseForms, OkCancelStepsDecideWhetherTheDialogCloses)
{
    std::unique_ptr<TFrmDialogoPrueba> d(TFrmBase::Create<TFrmDialogoPrueba>());
    EXPECT_EQ(d->btnAceptar->text(), "&Aceptar");
    EXPECT_EQ(d->btnCancelar->text(), "&Cancelar");
    // The numbers fit together: 501 + 81 = 582 leaves a gap of 6 before 588, and 588 + 81 = 669
    // leaves 11 to the right edge at 680.
    EXPECT_EQ(d->btnAceptar->geometry(), QRect(501, 6, 81, 28));
    EXPECT_EQ(d->btnCancelar->geometry(), QRect(588, 6, 81, 28));
    EXPECT_EQ(d->size(), QSize(680, 458));

    d->show();
    d->btnAceptar->click();
    EXPECT_EQ(d->result(), mrOk);
    EXPECT_FALSE(d->isVisible());
    d->show();
    d->btnCancelar->click();
    EXPECT_EQ(d->result(), mrCancel);
    d->show();
    // Clears the mrCancel left by the button click, so the next check proves that Escape set it.
    d->setResult(0);
    PressKey(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), mrCancel);
    EXPECT_FALSE(d->isVisible());

    // A refused check without reasons, and an accept that keeps the dialog: open and silent.
    d->show();
    d->setResult(0);
    // The first click stops at the failed check. The second passes it, but AcceptData sets
    // CanClose to false. The result stays 0 in both cases.
    d->valido = false;
    d->btnAceptar->click();
    d->valido = true;
    d->cerrar = false;
    d->btnAceptar->click();
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->result(), 0);
    EXPECT_TRUE(DialogsShownForTests().empty());

    d->valido = false;
    d->problemas = {"falta la estación", "la URL no es válida"};
    d->btnAceptar->click();
    EXPECT_TRUE(d->isVisible());
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].type, mtError);
    // Each reason is turned into a sentence: first letter in upper case, the rest in lower case, a
    // full stop at the end. So "la URL no es válida" becomes "La url no es válida.", with a blank
    // line between reasons.
    EXPECT_EQ(DialogsShownForTests()[0].text,
              "No es posible aceptar por las siguientes causas:\r\n\r\n- Falta la estación.\r\n"
              "\r\n- La url no es válida.\r\n");

    // With this set, a failed check closes the dialog as cancelled and shows no reasons: the box
    // count stays at the 1 from the click before.
    d->CancelOnInvalid = true;
    d->btnAceptar->click();
    EXPECT_EQ(d->result(), mrCancel);
    EXPECT_EQ(DialogsShownForTests().size(), 1u);
}

TEST_F(BaseForms, StringListViewerButtonsAndSaving)
{
    for (bool showCancel : {false, true}) {
        SCOPED_TRACE(showCancel);
        // The handler has to be registered before ViewText, which returns only once the modal
        // viewer is closed; the click inside the handler is what ends it.
        WhenModalOpens([showCancel](QWidget *w) {
            auto *v = qobject_cast<TFrmViewStringList *>(w);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->windowTitle(), "Errores");
            EXPECT_EQ(v->lblPrompt->text(), "Se encontró:");
            // The line break at the end of the input closes "dos" and must not show up as an empty
            // third line.
            EXPECT_EQ(v->memStrings->toPlainText(), "uno\ndos");
            EXPECT_EQ(v->btnCancelar->isVisible(), showCancel);
            // Without a Cancel button, OK moves into its place at 588; with both shown it stays at
            // 501.
            EXPECT_EQ(v->btnAceptar->x(), showCancel ? 501 : 588);
            (showCancel ? v->btnCancelar : v->btnAceptar)->click();
        });
        EXPECT_EQ(ViewText("Errores", "Se encontró:", "uno\r\ndos\r\n", showCancel),
                  showCancel ? mrCancel : mrOk);
    }

    std::unique_ptr<TFrmViewStringList> v(TFrmBase::Create<TFrmViewStringList>());
    v->SetLines({"línea 1", "línea 2"});
    QTemporaryDir dir;
    m_Answer = dir.path() + "/salida.txt";
    v->actGuardar->trigger();
    QFile saved(m_Answer);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The file is read without text translation, so the CRLF after each line, the last included,
    // is checked as stored.
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), "línea 1\r\nlínea 2\r\n");
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].caption, "Guardar en archivo..");

    // A file that cannot be written is reported, not passed over.
    ClearDialogsShownForTests();
    m_Answer = dir.path(); // a folder
    v->Guardar1->trigger();
    // The save-file request is recorded first and the error box second, hence index 1 below.
    ASSERT_EQ(DialogsShownForTests().size(), 2u);
    EXPECT_EQ(DialogsShownForTests()[1].type, mtError);
    EXPECT_TRUE(DialogsShownForTests()[1].text.startsWith("No fue posible guardar el archivo"));
}

TEST_F(BaseForms, ButtonBarCornerOpensTheToolsForTheAdministrator)
{
    std::unique_ptr<TFrmDialogoPrueba> d(TFrmBase::Create<TFrmDialogoPrueba>());
    d->show();
    struct Case {
        QPoint pos;
        bool debug;
        const char *admin;
        const char *typed;
        bool prompts;
        bool opens;
    };
    // The corner takes in 0 to 10 on both axes: (10, 10) opens the tools, while 11 on either axis
    // does nothing, even with the right password or in debug mode. Inside it, the password has to
    // match in case too, so "CLAVE" fails against "clave".
    const Case cases[] = {
        {{11, 3}, false, "clave", "clave", false, false}, // outside the corner
        {{3, 11}, true, "", "", false, false},
        {{10, 10}, true, "", "", false, true}, // debug mode: at once
        {{2, 2}, false, "", "", true, false},  // no password set: nothing matches
        {{2, 2}, false, "", "x", true, false},
        {{2, 2}, false, "clave", "CLAVE", true, false},
        {{2, 2}, false, "clave", "", true, false}, // cancelled
        {{0, 0}, false, "clave", "clave", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos.x() << "," << c.pos.y() << " " << c.typed);
        // All cases share one dialog, so mode, password, answer and both counts are set afresh for
        // each.
        SetDebugMode(c.debug);
        AdminPassword = c.admin;
        m_Answer = c.typed;
        m_DebugOpened = 0;
        ClearDialogsShownForTests();
        DoubleClick(d->pnlBotones, c.pos);
        // A rejected password brings no further box: the prompt is the only dialog recorded,
        // whether or not the tools open.
        EXPECT_EQ(DialogsShownForTests().size(), c.prompts ? 1u : 0u);
        EXPECT_EQ(m_DebugOpened, c.opens ? 1 : 0);
    }
}

#include "test_BaseFrm.moc"
