// The window lock as an operator meets it: the first "Bloquear" sets the password, the next
// ones lock, and the lock window gives way to nothing but that password while the program's
// timers go on behind it.
#include "BloqueoFrm.h"
#include "CoolPanel.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "segVmk.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace
{

// Answers dialogs through one responder, so a test plays the operator by setting m_answer and
// m_confirm. PassBloqueo is global and outlives a test, so it is emptied on both sides of each
// one.
class LockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PassBloqueo.clear();
        ClearDialogsShownForTests();
        // Captures this and reads m_answer and m_confirm when a box is asked for, so a test can
        // change them between two clicks.
        SetDialogResponderForTests([this](const TDialogRequest &r, QString &value) {
            if (r.kind != TDialogKind::Password)
                return int(mrOk);
            EXPECT_EQ(r.caption, "Contraseña");
            EXPECT_EQ(r.text, "Escriba la contresaña:");
            EXPECT_EQ(r.value, "");
            // Filled in for a cancelled box too, so the code under test must go by the result and
            // not by the text.
            value = m_answer;
            return m_confirm ? int(mrOk) : int(mrCancel);
        });
    }
    void TearDown() override
    {
        // The responder points to this fixture, so it has to go before the fixture is destroyed.
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        PassBloqueo.clear();
    }

    // As a member it is built before SetUp and destroyed after TearDown, so it spans all that a
    // test does to the settings file.
    ProgramFilesGuard m_files{{TfrmMain::ProgramSettingsPath()}};
    QString m_answer;
    bool m_confirm = true;
};

} // namespace

TEST_F(LockTest, FirstBloquearSetsThePasswordWithoutLocking)
{
    struct Case {
        const char *answer;
        bool confirm;
        bool stored;
    };
    // The confirmed password comes last because it leaves PassBloqueo set, and a further click
    // would then lock instead of asking for a new password.
    for (const Case c :
         {Case{"", true, false}, Case{"secreta", false, false}, Case{"secreta", true, true}}) {
        SCOPED_TRACE(c.answer);
        ClearDialogsShownForTests();
        m_answer = c.answer;
        m_confirm = c.confirm;
        TfrmMain w;
        bool locked = false;
        // If a lock window did open, this would run inside its modal loop and close it, so the
        // test fails instead of hanging in mnuBloquearClick.
        QTimer::singleShot(0, [&] {
            if (auto *lock = qobject_cast<TfrmBloqueo *>(QApplication::activeModalWidget())) {
                locked = true;
                PassBloqueo.clear();
                lock->done(0);
            }
        });
        w.mnuBloquearClick();
        // With no lock window the timer may still be pending; it has to run before locked is
        // checked.
        QApplication::processEvents();
        EXPECT_FALSE(locked);
        // Read back through a new TIniFile, so the check covers the file and not just the
        // variable.
        const QString pass =
            TIniFile(TfrmMain::ProgramSettingsPath()).ReadString("CONFIG", "PASS", "");
        if (c.stored) {
            EXPECT_EQ(PassBloqueo, MD5Hex("secreta"));
            EXPECT_EQ(pass, PassBloqueo);
            EXPECT_EQ(pass, pass.toUpper());
            EXPECT_EQ(pass.size(), 32);
            // Box 0 asks for the password and box 1 confirms that it was saved.
            ASSERT_EQ(DialogsShownForTests().size(), 2u);
            EXPECT_EQ(DialogsShownForTests()[1].text, "La contraseña fué guardada.");
        } else {
            EXPECT_TRUE(PassBloqueo.isEmpty());
            EXPECT_TRUE(pass.isEmpty());
            EXPECT_EQ(DialogsShownForTests().size(), 1u) << "only the password box";
        }
    }
}

TEST_F(LockTest, OnlyTheRightPasswordUnlocks)
{
    // Setting the hash directly skips the first-time step, so the click below locks at once.
    PassBloqueo = MD5Hex("secreta");
    TfrmMain w;
    int ticks = 0;
    QTimer behind;
    QObject::connect(&behind, &QTimer::timeout, [&] { ++ticks; });
    behind.start(10);

    bool checked = false;
    // mnuBloquearClick returns only when the lock closes, so the checks are queued beforehand and
    // run inside its modal loop.
    QTimer::singleShot(0, [&] {
        auto *lock = qobject_cast<TfrmBloqueo *>(QApplication::activeModalWidget());
        ASSERT_NE(lock, nullptr);
        // A failed ASSERT leaves only this lambda; the flag tells the test body that the checks
        // got past it.
        checked = true;
        EXPECT_TRUE(lock->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(lock->size(), QSize(324, 105));
        EXPECT_EQ(lock->CoolPanel1->PanelStyle(), psLowered);
        EXPECT_EQ(lock->windowModality(), Qt::ApplicationModal);

        // Esc, the window manager's close (Alt+F4 comes the same way), a wrong password and a
        // cancelled box all leave the lock in place.
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(lock, &esc);
        EXPECT_TRUE(lock->isVisible());
        EXPECT_FALSE(lock->close());
        EXPECT_TRUE(lock->isVisible());
        // Differs from the right password in the case of one letter only.
        m_answer = "Secreta";
        lock->btnDesbloquear->click();
        EXPECT_TRUE(lock->isVisible());
        m_answer = "secreta";
        m_confirm = false;
        lock->btnDesbloquear->click();
        EXPECT_TRUE(lock->isVisible());

        // The program's timers went on meanwhile.
        const int before = ticks;
        // 100 ms is about ten periods of the 10 ms timer, yet one more tick is enough, so a slow
        // machine still passes.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 100)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_GT(ticks, before);

        m_confirm = true;
        lock->btnDesbloquear->click();
        EXPECT_FALSE(lock->isVisible());
    });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    QObject::connect(&failsafe, &QTimer::timeout, [] {
        if (auto *lock = qobject_cast<TfrmBloqueo *>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "the lock did not give way to the right password";
            lock->done(0);
        }
    });
    // Started before the blocking call, since nothing after that call runs while the lock is open.
    failsafe.start(5000);
    w.mnuBloquearClick();
    EXPECT_TRUE(checked);
    // The three clicks on btnDesbloquear ask once each: wrong, cancelled and right.
    EXPECT_TRUE(DialogsShownForTests().size() >= 3);
    for (const TDialogRequest &r : DialogsShownForTests())
        EXPECT_EQ(r.kind, TDialogKind::Password) << "a wrong password shows no message";
}

TEST_F(LockTest, ClosingTheProgramEndsTheLock)
{
    // A termination signal closes the main window (like "Salir"); the lock must not keep the
    // program from ending.
    PassBloqueo = MD5Hex("secreta");
    TfrmMain w;
    w.show();
    bool wasLocked = false;
    QTimer::singleShot(0, [&] {
        // Noted before the close, because afterwards no modal window should be left to find.
        wasLocked = qobject_cast<TfrmBloqueo *>(QApplication::activeModalWidget()) != nullptr;
        w.close();
    });
    QTimer failsafe;
    failsafe.setSingleShot(true);
    QObject::connect(&failsafe, &QTimer::timeout, [] {
        if (auto *lock = qobject_cast<TfrmBloqueo *>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "closing the program left the lock open";
            lock->Termina();
        }
    });
    failsafe.start(5000);
    w.mnuBloquearClick();
    EXPECT_TRUE(wasLocked);
    EXPECT_FALSE(w.isVisible());
}
