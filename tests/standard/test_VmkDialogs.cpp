// The dialog seam: answers from the test responder, the real Qt boxes' buttons and Esc, the
// password box, and the report of exceptions caught at a slot boundary.
#include "VmkDialogs.h"

#include "vmkDebugUtils.h"
#include "vmkUtilsGui.h"

#include <QApplication>
#include <QDialog>
#include <QDirIterator>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

// Drives the dialog functions in two ways. The DialogSeam tests install a responder that supplies
// the result and any typed text, then inspect the list of recorded requests; both are shared
// state, so the fixture resets them between tests. The RealMessageBox and RealPasswordBox tests
// install no responder and work on live modal boxes. They call WhenModalOpens first, because the
// dialog function then blocks in the box's event loop until the scheduled action closes it.
class DialogSeam : public ::testing::Test {
protected:
    void SetUp() override { ClearDialogsShownForTests(); }
    // The responder must not outlive the test: some capture locals of the test body by reference,
    // and the real box tests need none installed.
    void TearDown() override {
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
    }
};

// Acts on the first modal box that opens, from inside its own event loop.
void WhenModalOpens(std::function<void(QWidget *)> act) {
    // Allocated on the heap because this function returns before the box opens; the timer then
    // fires inside the box's own event loop.
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            // Stopped before act runs, so a further tick during the action cannot start it twice.
            // Deletion is deferred because this code is running inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

// Sends the key straight to the child that has the focus, or to the window if none has. A key the
// child does not accept travels up to its parents, which is how Esc sent to a line edit still
// reaches the dialog.
void PressKey(QWidget *w, Qt::Key key) {
    QWidget *target = w->focusWidget() ? w->focusWidget() : w;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

} // namespace

TEST_F(DialogSeam, ResponderAnswersAndEveryRequestIsRecorded) {
    // The returned number becomes the dialog's result, and what is written to value stands for the
    // text typed by the user.
    SetDialogResponderForTests([](const TDialogRequest &r, QString &value) {
        if (r.kind == TDialogKind::InputQuery) {
            value = QStringLiteral("ftp.ejemplo.mx");
            return int(mrOk);
        }
        // MessageDlg gets mrNo while the other kinds get mrOk, so the check on mrNo shows that the
        // answer was chosen per request.
        return r.kind == TDialogKind::MessageDlg ? int(mrNo) : int(mrOk);
    });

    ShowMessage(QStringLiteral("La contraseña fué guardada."));
    EXPECT_EQ(MessageDlg(QStringLiteral("¿Continuar?"), mtConfirmation, mbYes | mbNo), mrNo);
    QString host = QStringLiteral("viejo");
    EXPECT_TRUE(InputQuery(QStringLiteral("Servidor"), QStringLiteral("Nombre:"), host));
    EXPECT_EQ(host, QStringLiteral("ftp.ejemplo.mx"));

    const auto &shown = DialogsShownForTests();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, TDialogKind::Message);
    EXPECT_EQ(shown[0].text, QStringLiteral("La contraseña fué guardada."));
    EXPECT_EQ(shown[1].kind, TDialogKind::MessageDlg);
    EXPECT_EQ(shown[1].type, mtConfirmation);
    EXPECT_EQ(shown[1].buttons, TMsgDlgButtons(mbYes | mbNo));
    EXPECT_EQ(shown[2].caption, QStringLiteral("Servidor"));
    EXPECT_EQ(shown[2].text, QStringLiteral("Nombre:"));
    // The record keeps the text as it was when the query was asked: "viejo", although host already
    // holds the responder's answer.
    EXPECT_EQ(shown[2].value, QStringLiteral("viejo"));
}

TEST_F(DialogSeam, CancelledQueriesLeaveTheValueAlone) {
    // Writes text and cancels at once, so the value survives only if the query functions copy the
    // answer back on mrOk alone.
    SetDialogResponderForTests([](const TDialogRequest &, QString &value) {
        value = QStringLiteral("tecleado");
        return int(mrCancel);
    });
    QString value = QStringLiteral("original");
    EXPECT_FALSE(InputQuery(QStringLiteral("c"), QStringLiteral("p"), value));
    EXPECT_FALSE(InputQuery(QStringLiteral("c"), QStringLiteral("p"), value, true));
    EXPECT_FALSE(InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba"), value));
    EXPECT_EQ(value, QStringLiteral("original"));
}

TEST_F(DialogSeam, PasswordRequestsAreMarkedAndTypedTextIsCutAt255) {
    SetDialogResponderForTests([](const TDialogRequest &, QString &value) {
        // 300 characters against a limit of 255. No line edit is involved here, so the cut has to
        // be made on the responder's answer itself.
        value = QString(300, QLatin1Char('x'));
        return int(mrOk);
    });
    QString pass;
    EXPECT_TRUE(InputPassword(QStringLiteral("Contraseña"),
                              QStringLiteral("Escriba la contresaña:"), pass));
    EXPECT_EQ(pass.size(), 255);
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].kind, TDialogKind::Password);
    EXPECT_EQ(DialogsShownForTests()[0].caption, QStringLiteral("Contraseña"));
}

TEST_F(DialogSeam, BoxesAskedFromAWorkerAreAnsweredOnTheMainThread) {
    const std::thread::id mainId = std::this_thread::get_id();
    std::atomic<bool> onMain{false};
    SetDialogResponderForTests([&](const TDialogRequest &, QString &) {
        onMain = std::this_thread::get_id() == mainId;
        return int(mrOk);
    });
    // -1 stands for "no answer yet"; the responder returns mrOk, so the poll below can tell the
    // two apart.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = MessageDlg(QStringLiteral("12"), mtError, mbOK); });
    // The main thread has to keep processing events while the worker waits for its answer. Joining
    // the worker right away would block the very thread that must answer.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (result.load() != -1)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    worker.join();
    EXPECT_EQ(result.load(), mrOk);
    EXPECT_TRUE(onMain.load());
}

TEST_F(DialogSeam, GuardSlotReportsAndSwallowsTheException) {
    QTemporaryDir logRoot;
    ASSERT_TRUE(logRoot.isValid());
    // Logs go to a fresh folder, so the files searched below hold only what this test caused.
    VmkSetLogRootForTests(logRoot.path());
    SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });

    bool after = false;
    GuardSlot([] { throw std::runtime_error("La configuración no está completa."); });
    // An int is not a std::exception and has no message, so only the type of its box is checked
    // below, not the text.
    GuardSlot([] { throw 42; });
    GuardSlot([&] { after = true; });
    EXPECT_TRUE(after);

    const auto &shown = DialogsShownForTests();
    // Three guarded calls but two boxes: the one that does not throw reports nothing.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, TDialogKind::MessageDlg);
    EXPECT_EQ(shown[0].type, mtError);
    EXPECT_EQ(shown[0].buttons, TMsgDlgButtons(mbOK));
    EXPECT_EQ(shown[0].text, QStringLiteral("La configuración no está completa."));
    EXPECT_EQ(shown[1].type, mtError);

    // Logged always, whatever the debug mode.
    const bool debug = IsDebugMode();
    // Turned off so that the log entry for "segunda" cannot depend on debug mode; the earlier
    // setting is put back right after the report.
    SetDebugMode(false);
    ReportException(std::logic_error("segunda"));
    SetDebugMode(debug);
    QString logs;
    QDirIterator it(logRoot.path(), {QStringLiteral("*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        logs += QString::fromUtf8(f.readAll());
    }
    VmkSetLogRootForTests(QString());
    EXPECT_TRUE(logs.contains(QStringLiteral("La configuración no está completa.")));
    EXPECT_TRUE(logs.contains(QStringLiteral("segunda")));
}

// One row of the table: the buttons offered, the way the box is closed and the result MessageDlg
// must return.
struct BoxCase {
    const char *name;
    TMsgDlgButtons buttons;
    const char *click; // button text to click, or nullptr for Esc
    int expected;
};

// Found by GoogleTest through argument lookup; it prints the case name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

class RealMessageBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(RealMessageBox, ButtonsAndEscapeGiveTheirResults) {
    const BoxCase &c = GetParam();
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenModalOpens([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        icon = box->icon();
        if (!c.click) {
            PressKey(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *b : box->buttons()) {
            // Button texts may carry a mnemonic mark, so "&Yes" has to compare equal to "Yes". The
            // mark is removed from a returned copy; the button keeps its text.
            if (b->text().remove(QLatin1Char('&')) == QLatin1String(c.click)) {
                b->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << c.click;
        // Closes the box after the failure is noted; otherwise MessageDlg would wait for ever.
        box->reject();
    });
    EXPECT_EQ(MessageDlg(QStringLiteral("Texto"), mtError, c.buttons), c.expected);
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(title, QStringLiteral("Error"));
}

// The Esc rows fix the order of preference: Cancel if offered (mrCancel), No in a Yes/No box
// (mrNo), and a lone OK counts as accepted (mrOk). The names become test name suffixes, so they
// must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Qt, RealMessageBox,
    ::testing::Values(BoxCase{"OkClicked", mbOK, "OK", mrOk},
                      BoxCase{"OkEscape", mbOK, nullptr, mrOk},
                      BoxCase{"YesClicked", mbYes | mbNo, "Yes", mrYes},
                      BoxCase{"YesNoEscape", mbYes | mbNo, nullptr, mrNo},
                      BoxCase{"YesNoCancelEscape", mbYes | mbNo | mbCancel, nullptr, mrCancel},
                      BoxCase{"OkCancelClickCancel", mbOK | mbCancel, "Cancel", mrCancel},
                      BoxCase{"OkIgnoreIgnored", mbOK | mbIgnore, "Ignore", mrIgnore}),
    [](const ::testing::TestParamInfo<BoxCase> &info) { return info.param.name; });

TEST(RealPasswordBox, OkTakesTheMaskedTextAndEscapeKeepsTheValue) {
    QString value = QStringLiteral("previa");
    bool masked = false;
    int maxLength = 0;
    bool allSelected = false;
    WhenModalOpens([&](QWidget *w) {
        auto *edit = w->findChild<QLineEdit *>();
        ASSERT_NE(edit, nullptr);
        masked = edit->echoMode() == QLineEdit::Password;
        maxLength = edit->maxLength();
        // Must be read before setText, which replaces both the text and the selection. It shows
        // that the old value is offered fully selected, so typing overwrites it.
        allSelected = edit->selectedText() == QStringLiteral("previa");
        edit->setText(QStringLiteral("s3creta"));
        PressKey(w, Qt::Key_Return); // OK is the default button
    });
    EXPECT_TRUE(InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba:"), value));
    EXPECT_EQ(value, QStringLiteral("s3creta"));
    EXPECT_TRUE(masked);
    EXPECT_EQ(maxLength, 255);
    EXPECT_TRUE(allSelected);

    QString title;
    // The second box is left with Esc after new text was entered, so "otra" must be dropped and
    // "s3creta" from the first box kept.
    WhenModalOpens([&](QWidget *w) {
        title = w->windowTitle();
        w->findChild<QLineEdit *>()->setText(QStringLiteral("otra"));
        PressKey(w, Qt::Key_Escape);
    });
    EXPECT_FALSE(InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba:"), value));
    EXPECT_EQ(value, QStringLiteral("s3creta"));
    EXPECT_EQ(title, QStringLiteral("Contraseña"));

    WhenModalOpens([&](QWidget *w) {
        for (auto *b : w->findChildren<QPushButton *>()) {
            if (b->text() == QStringLiteral("Cancelar"))
                b->click();
        }
    });
    EXPECT_FALSE(InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba:"), value));
    EXPECT_EQ(value, QStringLiteral("s3creta"));
}

// Horizontal sizes are in quarters of the average character width, vertical ones in eighths of its
// height. With characters 6 wide and 13 high, the width is 180 * 6 / 4 = 270, OK starts at 38 * 6
// / 4 = 57 and its height is 14 * 13 / 8 = 22.75, rounded to 23.
TEST(RealPasswordBox, LaidOutInDialogUnitsOfItsFont) {
    QSize client;
    QRect ok, cancel;
    QSize avg;
    WhenModalOpens([&](QWidget *w) {
        client = w->size();
        avg = AverageCharSize(w->font());
        // The conditional selects which variable is assigned: the button labelled OK goes to ok,
        // any other one to cancel.
        for (auto *b : w->findChildren<QPushButton *>())
            (b->text() == QStringLiteral("OK") ? ok : cancel) = b->geometry();
        static_cast<QDialog *>(w)->reject();
    });
    QString value;
    InputPassword(QStringLiteral("c"), QStringLiteral("p"), value);
    // Rounds halves away from zero: 50 * 7 / 4 = 87.5 gives 88, where integer division would give
    // 87.
    const auto mulDiv = [](int a, int b, int c) { return int(std::lround(double(a) * b / c)); };
    EXPECT_EQ(client.width(), mulDiv(180, avg.width(), 4));
    EXPECT_EQ(ok.left(), mulDiv(38, avg.width(), 4));
    EXPECT_EQ(cancel.left(), mulDiv(92, avg.width(), 4));
    EXPECT_EQ(ok.width(), mulDiv(50, avg.width(), 4));
    EXPECT_EQ(ok.height(), mulDiv(14, avg.height(), 8));
    // The margin of 13 below the buttons is in plain pixels and does not grow with the font.
    EXPECT_EQ(client.height(), cancel.top() + cancel.height() + 13);
}
