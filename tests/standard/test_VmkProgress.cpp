// The stacked progress window (rows per nested task, widening, Cancel, focus given back), its
// gauge colour, and the nested busy cursor that steps aside while the window is open.
#include "VmkProgressFrm.h"

#include "BaseVariables.h"
#include "vmkUtils.h"
#include "vmkUtilsGui.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The progress window, the override cursor and UseProgressColor are global to the process, so
// whatever one test leaves behind would reach the next. TearDown also runs after a failed ASSERT,
// which makes it the right place to reset them.
class ProgressWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Index 0 is the outermost task, so this one call has to end nested tasks as well. It also
        // runs when a test has already closed the window.
        HideProgress(0);
        // Qt keeps override cursors on a stack and each restore pops one, hence the loop until
        // none is left.
        while (QGuiApplication::overrideCursor())
            QGuiApplication::restoreOverrideCursor();
        UseProgressColor = false;
    }
};

// Qt returns a null pointer when no override is set; that case is reported as the arrow, so the
// tests can compare shapes without a null check.
Qt::CursorShape CurrentCursor() {
    const QCursor *c = QGuiApplication::overrideCursor();
    return c ? c->shape() : Qt::ArrowCursor;
}

} // namespace

// The number of rows follows the largest row count asked for, limited by the number of open tasks:
// two tasks that each ask for one row share a single row.
TEST_F(ProgressWindowTest, NestedTasksShareRowsUpToTheLargestRowsAskedFor) {
    ASSERT_EQ(ProgressWindow(), nullptr);
    EXPECT_EQ(ShowProgress(2, QStringLiteral("Revisando elemento: ActivityLog"), 1,
                           QStringLiteral("Por favor espere ..."), false),
              0);
    TVmkfrmProgress *w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Por favor espere ..."));
    EXPECT_EQ(w->RowCount(), 1);
    EXPECT_EQ(w->RowLabel(0)->text(), QStringLiteral("Revisando elemento: ActivityLog"));
    EXPECT_EQ(w->RowLabel(0)->pos(), QPoint(16, 8));
    // The gauge starts 15 pixels below its label and leaves a margin of 16 on both sides, hence
    // the width minus 32.
    EXPECT_EQ(w->Gauge(0)->geometry(), QRect(16, 23, w->frameGeometry().width() - 32, 16));
    // Each row takes 40 pixels on top of a fixed 24, so one row gives 64 and two give 104.
    EXPECT_EQ(w->height(), 40 * 1 + 24);

    // A second task asking for one row gets index 1 but no row of its own.
    EXPECT_EQ(ShowProgress(5, QStringLiteral("otra"), 1, QStringLiteral("Segunda"), false), 1);
    EXPECT_EQ(w->RowCount(), 1);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Segunda"));
    // Index 1 is an open task without a row, so its step has nowhere to show and must not spill
    // into row 0.
    StepProgress(1, 1, QStringLiteral("nada"));
    EXPECT_EQ(w->Gauge(0)->Progress(), 0);
    EXPECT_EQ(w->RowLabel(0)->text(), QStringLiteral("Revisando elemento: ActivityLog"));

    StepProgress(0, 1, QStringLiteral("Paso 1"));
    EXPECT_EQ(w->Gauge(0)->Progress(), 1);
    EXPECT_EQ(w->Gauge(0)->PercentDone(), 50);
    EXPECT_EQ(w->RowLabel(0)->text(), QStringLiteral("Paso 1"));
    StepProgress(0, 5, QString()); // kept at the maximum; an empty text keeps the caption
    // 1 + 5 would be 6, but the maximum is 2.
    EXPECT_EQ(w->Gauge(0)->Progress(), 2);
    EXPECT_EQ(w->RowLabel(0)->text(), QStringLiteral("Paso 1"));
    SetProgressMax(0, 10);
    EXPECT_EQ(w->Gauge(0)->MaxValue(), 10);
    // Changing the maximum keeps the progress reached: 2 of 10 is 20 percent.
    EXPECT_EQ(w->Gauge(0)->PercentDone(), 20);

    HideProgress(1);
    EXPECT_EQ(ProgressWindow(), w);
    // Level counts the open tasks, including those without a row. The window closes only when the
    // outermost task is hidden, and after that w must not be used.
    EXPECT_EQ(w->Level(), 1);
    HideProgress(0);
    EXPECT_EQ(ProgressWindow(), nullptr);
    StepProgress(0, 1, QStringLiteral("sin ventana")); // nothing open: nothing happens
}

TEST_F(ProgressWindowTest, RowsTwoThenOneShowTwoRowsAndHidingKeepsTheFirst) {
    EXPECT_EQ(ShowProgress(3, QStringLiteral("uno"), 2, QStringLiteral("t"), false), 0);
    EXPECT_EQ(ShowProgress(4, QStringLiteral("dos"), 1, QStringLiteral("t"), false), 1);
    TVmkfrmProgress *w = ProgressWindow();
    // The first task reserved two rows, so the second one gets its own although it asks for only
    // one.
    ASSERT_EQ(w->RowCount(), 2);
    EXPECT_EQ(w->WantedRows(), 2);
    // The second row repeats the first one 40 pixels lower: 8 + 40 = 48 for the label and 23 + 40
    // = 63 for the gauge.
    EXPECT_EQ(w->RowLabel(1)->pos(), QPoint(16, 48));
    EXPECT_EQ(w->Gauge(1)->pos(), QPoint(16, 63));
    EXPECT_EQ(w->Gauge(1)->MaxValue(), 4);
    EXPECT_EQ(w->height(), 40 * 2 + 24);

    const QSize size = w->size();
    HideProgress(1);
    EXPECT_EQ(w->RowCount(), 1);
    EXPECT_EQ(w->size(), size); // the window keeps its size
    // No task holds index 1 at this point; the step only has to pass without effect on the task
    // shown next.
    StepProgress(1, 1, QString());
    // A new task after that gets the freed index and its row back.
    EXPECT_EQ(ShowProgress(1, QStringLiteral("tres"), 1, QStringLiteral("t"), false), 1);
    EXPECT_EQ(w->RowCount(), 2);
    EXPECT_EQ(w->RowLabel(1)->text(), QStringLiteral("tres"));
}

TEST_F(ProgressWindowTest, ALongCaptionWidensAndCentresTheWindowAndItsGauges) {
    const QSize screen = QGuiApplication::primaryScreen()->size();
    ShowProgress(1, QStringLiteral("corto"), 1, QStringLiteral("t"), false);
    TVmkfrmProgress *w = ProgressWindow();
    // A short caption leaves the window at its base width of 271.
    EXPECT_EQ(w->width(), 271);

    // With margins of 16 on both sides, a caption wider than 239 pixels forces the window to grow.
    // The ASSERT_GT below confirms that this text does so with the font in use.
    const QString longText(120, QLatin1Char('W'));
    ShowProgress(1, longText, 2, QStringLiteral("t"), false);
    QApplication::processEvents();
    const int labelWidth = w->RowLabel(1)->width();
    ASSERT_GT(labelWidth + 32, 271);
    // The width follows the label plus both margins but stops at the screen width, so the expected
    // value holds on small screens too.
    const int expected = std::min(labelWidth + 32, screen.width());
    EXPECT_EQ(w->width(), expected);
    EXPECT_EQ(w->x(), (screen.width() - expected) / 2);
    EXPECT_EQ(w->y(), (screen.height() - w->height()) / 2);
    // The first gauge widened with the window; the second was made at the new width.
    EXPECT_EQ(w->Gauge(0)->width(), w->frameGeometry().width() - 32);
    EXPECT_EQ(w->Gauge(1)->width(), w->frameGeometry().width() - 32);
}

TEST_F(ProgressWindowTest, CancelButtonSitsBelowTheRowsAndSetsCancelled) {
    ShowProgress(1, QStringLiteral("a"), 1, QStringLiteral("t"), true);
    TVmkfrmProgress *w = ProgressWindow();
    ASSERT_FALSE(w->btnCancelar->isHidden());
    EXPECT_EQ(w->btnCancelar->text(), QStringLiteral("Cancelar"));
    // The button starts where a window without it would end, 40 * 1 + 24 = 64. Below that come 25
    // and a margin of 16, which gives a height of 105.
    EXPECT_EQ(w->btnCancelar->y(), 64);
    EXPECT_EQ(w->height(), 64 + 25 + 16);
    EXPECT_EQ(w->btnCancelar->x(), 97);

    // A second row pushes it down; a later task without Cancel keeps it shown.
    ShowProgress(1, QStringLiteral("b"), 2, QStringLiteral("t"), false);
    EXPECT_FALSE(w->btnCancelar->isHidden());
    // One more row adds 40 to the button position, 64 + 40 = 104, and the same 40 to the height.
    EXPECT_EQ(w->btnCancelar->y(), 104);
    EXPECT_EQ(w->height(), 104 + 25 + 16);

    EXPECT_FALSE(w->Cancelled());
    // A click disables the button, so the request is made once and Cancelled stays set.
    w->btnCancelar->click();
    EXPECT_TRUE(w->Cancelled());
    EXPECT_FALSE(w->btnCancelar->isEnabled());
}

TEST_F(ProgressWindowTest, ContractViolationsAddNothing) {
    try {
        ShowProgress(-1, QStringLiteral("x"), 1, QStringLiteral("t"), false);
        // Reached only if ShowProgress returns without throwing.
        FAIL() << "no assertion failure";
    } catch (const EAssertionFailed &e) {
        // The whole text is compared. The two messages differ only in their final number, which
        // tells a refused maximum (-1) from a refused row count (0).
        EXPECT_STREQ(e.what(), "Assertion failure (VmkProgressFrm, line 72)");
    }
    // A refused first task leaves no window behind.
    EXPECT_EQ(ProgressWindow(), nullptr);

    ShowProgress(1, QStringLiteral("x"), 1, QStringLiteral("t"), false);
    try {
        ShowProgress(1, QStringLiteral("y"), 0, QStringLiteral("t"), false);
        FAIL() << "no assertion failure";
    } catch (const EAssertionFailed &e) {
        EXPECT_STREQ(e.what(), "Assertion failure (VmkProgressFrm, line 73)");
    }
    ASSERT_NE(ProgressWindow(), nullptr);
    // The refused second task must not have raised the level or added a row to the window of the
    // first.
    EXPECT_EQ(ProgressWindow()->Level(), 1);
    EXPECT_EQ(ProgressWindow()->RowCount(), 1);
}

TEST_F(ProgressWindowTest, GaugeIsNavyUnlessTheSharedColourIsOn) {
    ShowProgress(4, QStringLiteral("a"), 2, QStringLiteral("t"), false);
    // Switched on between the two calls, so only the second gauge may take the shared colour. The
    // images are grabbed afterwards, which shows that a gauge keeps the colour it had when its
    // task was shown.
    UseProgressColor = true;
    ShowProgress(4, QStringLiteral("b"), 2, QStringLiteral("t"), false);
    TVmkfrmProgress *w = ProgressWindow();
    // 2 of 4 fills half of each gauge, so one image has both a filled and an empty part to sample.
    StepProgress(0, 2, QString());
    StepProgress(1, 2, QString());
    const QImage navy = w->Gauge(0)->grab().toImage();
    const QImage light = w->Gauge(1)->grab().toImage();
    // Just inside the frame at the left, where the half-full bar is.
    EXPECT_EQ(navy.pixel(3, 8), qRgb(0, 0, 128));
    EXPECT_EQ(light.pixel(3, 8), qRgb(0x90, 0xCA, 0xF9));
    // The empty part stays white.
    EXPECT_EQ(navy.pixel(navy.width() - 3, 8), qRgb(255, 255, 255));
}

TEST_F(ProgressWindowTest, ClosingGivesTheFocusBackToTheControlThatHadIt) {
    QWidget form;
    auto *layout = new QVBoxLayout(&form);
    auto *first = new QLineEdit(&form);
    auto *second = new QLineEdit(&form);
    layout->addWidget(first);
    layout->addWidget(second);
    form.show();
    form.activateWindow();
    second->setFocus();
    QApplication::processEvents();
    // Focus can only be given back where windows really become active; without that the test would
    // prove nothing, so it is skipped.
    if (QApplication::activeWindow() != &form || QApplication::focusWidget() != second)
        GTEST_SKIP() << "this platform plugin does not activate windows";

    ShowProgress(1, QStringLiteral("a"), 1, QStringLiteral("t"), false);
    // Focus is moved away from the control that had it at opening. Ending on second therefore
    // shows that it was remembered and restored, not merely left alone.
    first->setFocus(); // whatever happens in between
    QApplication::processEvents();
    HideProgress(0);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), second);
}

TEST_F(ProgressWindowTest, ClosingAfterTheRememberedControlIsGoneIsHarmless) {
    // Created with new and without a parent because the form has to die in the middle of the test.
    auto *form = new QWidget;
    auto *edit = new QLineEdit(form);
    form->show();
    form->activateWindow();
    edit->setFocus();
    QApplication::processEvents();
    ShowProgress(1, QStringLiteral("a"), 1, QStringLiteral("t"), false);
    // Takes the focused edit with it while the progress window is still open, so closing must
    // notice that the remembered control no longer exists.
    delete form;
    HideProgress(0);
    EXPECT_EQ(ProgressWindow(), nullptr);
}

TEST_F(ProgressWindowTest, BusyCursorNestsAndStepsAsideWhileProgressIsOpen) {
    ASSERT_EQ(CurrentCursor(), Qt::ArrowCursor);
    BusyCursorOn();
    BusyCursorOn();
    EXPECT_EQ(CurrentCursor(), Qt::WaitCursor);
    // Two Ons need two Offs: the count falls from 2 to 1 and the wait cursor stays.
    BusyCursorOff();
    EXPECT_EQ(CurrentCursor(), Qt::WaitCursor);
    BusyCursorOff();
    EXPECT_EQ(CurrentCursor(), Qt::ArrowCursor);

    // A surplus Off keeps the count at 0: the next On/Off pair still restores.
    BusyCursorOff();
    EXPECT_EQ(CurrentCursor(), Qt::ArrowCursor);
    BusyCursorOn();
    EXPECT_EQ(CurrentCursor(), Qt::WaitCursor);
    BusyCursorOff();
    EXPECT_EQ(CurrentCursor(), Qt::ArrowCursor);

    // While a progress window is open neither call counts.
    BusyCursorOn(); // count 1
    ShowProgress(1, QStringLiteral("a"), 1, QStringLiteral("t"), false);
    BusyCursorOn();
    BusyCursorOff();
    // If calls counted while the window is open, this second Off would bring the count from 1 to 0
    // and the wait cursor would not come back after hiding.
    BusyCursorOff();
    HideProgress(0);
    EXPECT_EQ(CurrentCursor(), Qt::WaitCursor); // still the first On's
    BusyCursorOff();
    EXPECT_EQ(CurrentCursor(), Qt::ArrowCursor);
}
