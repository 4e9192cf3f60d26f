// The developer tools' menu: opened by the key combination on a base form, its warning outside
// debug mode, the grid-layout reset reaching the form, the debug-mode switch, and the dataset
// viewers it opens.
#include "BaseFrm.h"
#include "BaseVariables.h"
#include "DebugFrm.h"
#include "ModalTestSupport.h"
#include "ViewDatasetFrm.h"
#include "VmkDialogs.h"
#include "ZConnection.h"
#include "vmkDebugUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace modaltest;

namespace
{

// A form with a grid whose layout is kept, and two datasets of its own.
class TFrmHerramientas : public TFrmBase
{
    Q_OBJECT

public:
    explicit TFrmHerramientas(QWidget *owner = nullptr) : TFrmBase(owner)
    {
        setWindowTitle("Herramientas");
        tvLista = new QTableView(this);
        // The object name is the part of the settings key that tells this grid from others: the
        // first test looks for "CONFVISUAL/TFrmHerramientas/tvLista/HeaderState". Change it here
        // and that key must change too.
        tvLista->setObjectName("tvLista");
        modelo.setColumnCount(3);
        modelo.setRowCount(2);
        tvLista->setModel(&modelo);
        // Made in the order dsUno, dsDos on purpose or not, it matters to the viewer test, which
        // expects the list as dsDos, dsUno: sorted by name, not in order of creation.
        for (const char *name : {"dsUno", "dsDos"}) {
            auto *ds = new TDataSet(this);
            ds->setObjectName(name);
            ds->SetTag(-1);
        }
    }
    QStandardItemModel modelo;
    QTableView *tvLista = nullptr;
};

// Keeps the settings and logs of these tests in a temporary directory and answers the message
// boxes by itself. What a test changes globally (debug mode, default connection, dialog responder)
// is put back in TearDown, which also runs when an ASSERT ends the test early.
class DebugWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_Dir.path());
        VmkSetLogRootForTests(m_Dir.path());
        ClearDialogsShownForTests();
        // The responder reads m_Warning when a box is shown, not when it is installed, so a test
        // can change the answer between two openings of the menu. Requests of another kind are
        // answered with OK.
        SetDialogResponderForTests([this](const TDialogRequest &r, QString &) {
            return r.kind == TDialogKind::MessageDlg ? m_Warning : int(mrOk);
        });
    }
    void TearDown() override
    {
        // The viewers are gathered first and deleted afterwards. Deleting one widget can take
        // others with it; a QPointer to such a widget turns null, and deleting null does nothing.
        std::vector<QPointer<QWidget>> viewers;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<TFrmViewDataset *>(w))
                viewers.emplace_back(w);
        for (const QPointer<QWidget> &w : viewers)
            delete w.data();
        // The responder holds the fixture's this pointer, so it has to go before the fixture does.
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        SetDebugMode(false);
        DefaultConnection = nullptr;
        VmkSetLogRootForTests(QString());
    }
    // Opens the menu for form by the key combination; act runs inside it.
    void PressToolsKey(TFrmBase *form, std::function<void(TFrmDebug *)> act)
    {
        // Cleared for each opening, so a menu that never appears leaves it false. The ASSERT_NE
        // below ends just the lambda, not the test; callers therefore check m_Opened after this
        // returns, or the checks inside act could be skipped unnoticed.
        m_Opened = false;
        WhenModalOpens([this, act](QWidget *w) {
            auto *d = qobject_cast<TFrmDebug *>(w);
            ASSERT_NE(d, nullptr) << w->metaObject()->className();
            m_Opened = true;
            QCoreApplication::processEvents(); // the show handler's warning
            act(d);
        });
        PressKey(form, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    }
    // Counts the warnings recorded since the last ClearDialogsShownForTests, by exact text. A test
    // that opens the menu several times must clear in between or allow for the earlier ones.
    int Warnings() const
    {
        int n = 0;
        for (const TDialogRequest &r : DialogsShownForTests())
            n += r.kind == TDialogKind::MessageDlg && r.text == TFrmDebug::Advertencia();
        return n;
    }
    // Hidden viewers are left out, so one that was closed but still waits for its deletion does
    // not count. The order is that of topLevelWidgets, with no promise about which was opened
    // first.
    static std::vector<TFrmViewDataset *> Viewers()
    {
        std::vector<TFrmViewDataset *> out;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *v = qobject_cast<TFrmViewDataset *>(w); v && v->isVisible())
                out.push_back(v);
        return out;
    }

    QTemporaryDir m_Dir;
    int m_Warning = mrOk;
    bool m_Opened = false;
};

} // namespace

TEST_F(DebugWindow, KeyCombinationOpensTheMenuWhichWarnsOutsideDebugMode)
{
    {
        // A first form, closed through done(mrOk), puts a header layout in the settings. Without
        // that stored key the later check that the reset removes it would pass with nothing to
        // remove.
        std::unique_ptr<TFrmHerramientas> f(TFrmBase::Create<TFrmHerramientas>());
        f->show();
        f->tvLista->setColumnWidth(1, 171);
        f->done(mrOk);
    }
    QSettings stored(QSettings::NativeFormat, QSettings::UserScope, "VORMAK", "QUORVANE");
    const QString key = "CONFVISUAL/TFrmHerramientas/tvLista/HeaderState";
    ASSERT_TRUE(stored.contains(key));

    std::unique_ptr<TFrmHerramientas> f(TFrmBase::Create<TFrmHerramientas>());
    f->show();
    f->activateWindow();
    int closed = 0;
    f->OnDebugToolsClosed = [&](TFrmBase *) { ++closed; };

    // Cancel at the warning: the menu closes by itself, nothing has run.
    m_Warning = mrCancel;
    f->tvLista->setFocus();
    // The key is pressed directly, not through PressToolsKey: with Cancel as the answer the menu
    // goes away on its own and there is nothing to run inside it.
    PressKey(f.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    const TDialogRequest &w = DialogsShownForTests()[0];
    EXPECT_EQ(w.text, TFrmDebug::Advertencia());
    EXPECT_EQ(w.type, mtError);
    EXPECT_EQ(w.buttons, TMsgDlgButtons(mbOK | mbCancel));
    EXPECT_TRUE(w.text.startsWith("P E L I G R O - - - - P E L I G R O - - - - P E L I G R O"
                                  "\r\n\r\nEstra es una herramienta"));
    EXPECT_TRUE(w.text.endsWith("\r\n\r\nCANCELAR\r\n\r\npara regresar al sistema de manera "
                                "segura.\r\n\r\nGracias."));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(f->GridsReset());
    // Opened by the function instead of the key, the cancelled warning becomes the result. This
    // opening does not reach OnDebugToolsClosed: closed is 1 before it and just 2 after the next
    // key press.
    EXPECT_EQ(ShowDebugForm(f.get()), mrCancel);

    // OK at the warning leaves the menu usable; its reset reaches the form.
    m_Warning = mrOk;
    ClearDialogsShownForTests();
    PressToolsKey(f.get(), [this](TFrmDebug *d) {
        EXPECT_EQ(Warnings(), 1);
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(d->windowTitle(), "P E L I G R O - - - P E L I G R O");
        EXPECT_EQ(d->size(), QSize(405, 263));
        EXPECT_EQ(d->btnToogleDebug->text(), "Activar modo debug");
        EXPECT_EQ(d->BtnResetIniGrid->geometry(), QRect(10, 105, 387, 41));
        d->BtnResetIniGrid->click();
    });
    EXPECT_TRUE(m_Opened);
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(f->GridsReset());
    // Brings this QSettings object up to date with the store before the key is looked up, as the
    // form works through settings of its own.
    stored.sync();
    EXPECT_FALSE(stored.contains(key));
    f->done(mrOk); // stores nothing after the reset
    stored.sync();
    EXPECT_FALSE(stored.contains(key));
}

TEST_F(DebugWindow, DebugModeSwitchTurnsItOffAndCloses)
{
    std::unique_ptr<TFrmHerramientas> f(TFrmBase::Create<TFrmHerramientas>());
    f->show();
    f->activateWindow();
    // Set before the key is pressed, since the menu decides on its warning and its button caption
    // as it opens.
    SetDebugMode(true);
    PressToolsKey(f.get(), [](TFrmDebug *d) {
        EXPECT_TRUE(DialogsShownForTests().empty()); // no warning in debug mode
        EXPECT_EQ(d->btnToogleDebug->text(), "Desactivar modo debug");
        d->btnToogleDebug->click();
    });
    EXPECT_TRUE(m_Opened);
    EXPECT_FALSE(IsDebugMode());
    EXPECT_FALSE(f->GridsReset());

    // Reopened outside debug mode: the warning, the other caption; Esc closes.
    PressToolsKey(f.get(), [this](TFrmDebug *d) {
        // One warning without clearing the record first: the opening in debug mode added none.
        EXPECT_EQ(Warnings(), 1);
        EXPECT_EQ(d->btnToogleDebug->text(), "Activar modo debug");
        PressKey(d, Qt::Key_Escape);
        // Esc hides the dialog and sets its result while the object still exists, so both can be
        // read here inside the callback.
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(d->result(), mrCancel);
    });
    EXPECT_TRUE(m_Opened);
    EXPECT_FALSE(IsDebugMode());
}

TEST_F(DebugWindow, EachViewDatasetClickOpensAnIndependentViewer)
{
    std::unique_ptr<TFrmHerramientas> f(TFrmBase::Create<TFrmHerramientas>());
    f->show();
    SetDebugMode(true);
    const auto items = [](TFrmViewDataset *v) {
        QStringList out;
        for (int i = 0; i < v->cboDebug->count(); ++i)
            out << v->cboDebug->itemText(i);
        return out;
    };

    // Without a default connection: the form's datasets only.
    bool usable = false;
    WhenModalOpens([&usable](QWidget *w) {
        auto *d = qobject_cast<TFrmDebug *>(w);
        d->btnViewDataset->click();
        // The viewer takes a click at once, while the menu stays open: the click arrives as
        // a user's does, through the window system, which holds back what a modal window
        // blocks.
        std::vector<TFrmViewDataset *> open = Viewers();
        ASSERT_EQ(open.size(), 1u);
        TFrmViewDataset *v = open[0];
        const auto takesAClick = [](TFrmViewDataset *v) {
            if (!QTest::qWaitForWindowExposed(v) || !v->chkReadOnly->isChecked())
                return false;
            const QPoint at = v->chkReadOnly->mapTo(v->window(), QPoint(6, 6));
            QTest::mouseClick(v->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
            return !v->chkReadOnly->isChecked();
        };
        usable = takesAClick(v);
        // So does one it opens with "Nueva ventana".
        v->cxButton1->click();
        open = Viewers();
        ASSERT_EQ(open.size(), 2u);
        QPointer<TFrmViewDataset> further = open[0] == v ? open[1] : open[0];
        usable = usable && takesAClick(further);
        further->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(further.isNull());
        d->btnViewDataset->click();
        EXPECT_TRUE(d->isVisible()); // the menu stays open, and takes clicks too
        const QPoint close = d->btnCancelar->mapTo(d, d->btnCancelar->rect().center());
        QTest::mouseClick(d->windowHandle(), Qt::LeftButton, Qt::NoModifier, close);
        if (d->isVisible())
            d->btnCancelar->click();
    });
    EXPECT_EQ(ShowDebugForm(f.get()), mrCancel);
    EXPECT_TRUE(usable) << "the viewer took no input while the menu was open";
    std::vector<TFrmViewDataset *> viewers = Viewers();
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_NE(viewers[0], viewers[1]);
    for (TFrmViewDataset *v : viewers) {
        EXPECT_TRUE(v->NoModal());
        EXPECT_EQ(v->Forma(), f.get());
        EXPECT_EQ(v->windowTitle(), "Ver dataset de la forma: Herramientas");
        EXPECT_EQ(items(v), QStringList({"dsDos", "dsUno"}));
    }
    // One closes and frees itself; the other stays.
    QPointer<TFrmViewDataset> first = viewers[0];
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(Viewers().size(), 1u);
    Viewers()[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // With a default connection, the datasets of its owner come too, under its name.
    QObject datos;
    datos.setObjectName("dmDatos");
    auto *conn = new TZConnection(&datos);
    auto *usuarios = new TDataSet(&datos);
    usuarios->setObjectName("dsUsuarios");
    DefaultConnection = conn;
    WhenModalOpens([](QWidget *w) {
        auto *d = qobject_cast<TFrmDebug *>(w);
        d->btnViewDataset->click();
        d->btnCancelar->click();
    });
    ShowDebugForm(f.get());
    ASSERT_EQ(Viewers().size(), 1u);
    EXPECT_EQ(items(Viewers()[0]), QStringList({"dmDatos.dsUsuarios", "dsDos", "dsUno"}));
    DefaultConnection = nullptr;
}

#include "test_DebugFrm.moc"
