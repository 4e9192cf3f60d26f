// Password box, busy cursor and the module state of the shared progress window.
#include "vmkUtilsGui.h"

#include "VmkDialogs.h"
#include "VmkProgressFrm.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace {

// Module state, main thread only.
QPointer<TVmkfrmProgress> g_progress;
// QPointer turns null when its widget is destroyed, so HideProgress can tell whether the form and
// control still exist.
QPointer<QWidget> g_rememberedForm;
QPointer<QWidget> g_rememberedControl;
bool g_controlRemembered = false;
int g_busyCount = 0;
// True while the override cursor pushed by BusyCursorOn is in place, so that each push is popped
// once.
bool g_busyCursorSet = false;

constexpr int kPasswordMaxLength = 255;

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
    // The product is made in double, so it cannot overflow an int; c must not be 0. MulDiv(14, 13,
    // 8) is 22.75 and gives 23.
    return int(std::lround(double(a) * double(b) / double(c)));
}

// Main thread only.
bool PasswordBox(const QString &caption, const QString &prompt, QString &value) {
    TDialogRequest request;
    request.kind = TDialogKind::Password;
    request.caption = caption;
    request.text = prompt;
    request.value = value;
    QString typed;
    int result = mrCancel;
    if (AnswerByResponder(request, typed, result)) {
        if (result != mrOk)
            return false;
        // Cut to the length the edit field would have allowed, so both ways keep the same limit.
        value = typed.left(kPasswordMaxLength);
        return true;
    }
    // Widgets need a QApplication; without one the box counts as cancelled.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;

    QDialog form(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    form.setObjectName(QStringLiteral("PasswordForm"));
    form.setWindowTitle(caption);
    form.setWindowModality(Qt::ApplicationModal);
    // The layout is in units of a quarter of the average character width and an eighth of its
    // height, so it scales with the font. With a width of 6, the 180 units across become 270
    // pixels.
    const QSize ch = AverageCharSize(form.font());
    const int cx = ch.width();
    const int cy = ch.height();
    const int clientWidth = MulDiv(180, cx, 4);

    auto *label = new QLabel(&form);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(prompt);
    const int labelLeft = MulDiv(8, cx, 4);
    const int labelTop = MulDiv(8, cy, 8);
    const int maxWidth = MulDiv(164, cx, 4);
    const int natural = QFontMetrics(label->font()).horizontalAdvance(prompt);
    // A short prompt keeps its own width, a long one wraps at maxWidth, and an empty one still
    // gets 1 pixel.
    const int labelWidth = std::max(1, std::min(natural, maxWidth));
    label->setGeometry(labelLeft, labelTop, labelWidth, label->heightForWidth(labelWidth));

    auto *edit = new QLineEdit(&form);
    edit->setObjectName(QStringLiteral("edPassword"));
    edit->setEchoMode(QLineEdit::Password);
    // Set before the text, so a longer starting value is cut to the limit as well.
    edit->setMaxLength(kPasswordMaxLength);
    edit->setText(value);
    edit->selectAll();
    edit->setGeometry(labelLeft, label->y() + label->height() + 5, MulDiv(164, cx, 4),
                      edit->sizeHint().height());

    const int buttonTop = edit->y() + edit->height() + 15;
    const int buttonWidth = MulDiv(50, cx, 4);
    const int buttonHeight = MulDiv(14, cy, 8);
    auto *ok = new QPushButton(QStringLiteral("OK"), &form);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setGeometry(MulDiv(38, cx, 4), buttonTop, buttonWidth, buttonHeight);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &form, &QDialog::accept);
    auto *cancel = new QPushButton(QStringLiteral("Cancelar"), &form);
    cancel->setObjectName(QStringLiteral("btnCancelar"));
    cancel->setGeometry(MulDiv(92, cx, 4), buttonTop, buttonWidth, buttonHeight);
    // Esc rejects a QDialog, which is the Cancel button's result.
    QObject::connect(cancel, &QPushButton::clicked, &form, &QDialog::reject);

    // The height follows from the controls stacked above, so a prompt that wraps makes the box
    // taller.
    form.setFixedSize(clientWidth, cancel->y() + cancel->height() + 13);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect s = screen->geometry();
        form.move(s.x() + (s.width() - form.width()) / 2, s.y() + (s.height() - form.height()) / 2);
    }
    edit->setFocus();
    // Blocks in a nested event loop until the box closes; the children belong to form and go with
    // it on return.
    if (form.exec() != QDialog::Accepted)
        return false;
    value = edit->text();
    return true;
}

} // namespace

QSize AverageCharSize(const QFont &font) {
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics fm(font);
    // Integer division drops the remainder: 315 pixels for the 52 letters gives 6.
    return QSize(fm.horizontalAdvance(kLetters) / 52, fm.height());
}

bool InputPassword(const QString &Caption, const QString &Prompt, QString &Value) {
    bool confirmed = false;
    // Capturing by reference works because RunInMainThread returns only after the call has run or
    // been dropped. A dropped call leaves confirmed false, the same as Cancel.
    RunInMainThread([&] { confirmed = PasswordBox(Caption, Prompt, Value); });
    return confirmed;
}

void BusyCursorOn() {
    if (g_progress)
        return;
    ++g_busyCount;
    if (g_busyCount == 1 && !g_busyCursorSet) {
        // Qt keeps the cursor that was there under the override, so restoring it is a pop.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        g_busyCursorSet = true;
    } else if (g_busyCursorSet) {
        // A nested On pushes nothing; it sets the shape again in case the work in between changed
        // it. One restore is therefore enough for any depth.
        QGuiApplication::changeOverrideCursor(Qt::WaitCursor);
    }
}

void BusyCursorOff() {
    if (g_progress)
        return;
    --g_busyCount;
    if (g_busyCount <= 0) {
        // A surplus Off is held at 0, so the next On counts from 1 and sets the cursor again.
        g_busyCount = 0;
        if (g_busyCursorSet) {
            QGuiApplication::restoreOverrideCursor();
            g_busyCursorSet = false;
        }
    }
}

int ShowProgress(int Max, const QString &RowCaption, int Rows, const QString &WindowCaption,
                 bool ShowCancel) {
    if (!g_progress) {
        // Looked up before the progress window exists, as that window could otherwise become the
        // active one. Nested tasks skip this and keep the first answer.
        if (!g_controlRemembered) {
            g_rememberedForm = QApplication::activeWindow();
            g_rememberedControl = g_rememberedForm ? g_rememberedForm->focusWidget() : nullptr;
            g_controlRemembered = g_rememberedControl != nullptr;
        }
        g_progress = new TVmkfrmProgress(nullptr);
    }
    // Each task replaces the title, and it is not put back when an inner task ends.
    g_progress->setWindowTitle(WindowCaption);
    try {
        return g_progress->AddBar(Max, RowCaption, Rows, false, ShowCancel);
    } catch (...) {
        // A refused first task must not leave an empty window behind: it would never be
        // closed, and the busy cursor would stay switched off for the rest of the run.
        if (g_progress->Level() == 0) {
            delete g_progress.data();
            g_progress = nullptr;
            g_rememberedForm = nullptr;
            g_rememberedControl = nullptr;
            g_controlRemembered = false;
        }
        throw;
    }
}

void StepProgress(int Index, int Delta, const QString &Text) {
    if (g_progress)
        g_progress->StepBar(Index, Delta, Text);
}

void SetProgressMax(int Index, int Max) {
    if (g_progress)
        g_progress->SetBarMax(Index, Max);
}

void HideProgress(int Level) {
    if (!g_progress)
        return;
    // Inner tasks pass their own index, which takes away their rows and leaves the window to the
    // outer ones; the task at index 0 closes it.
    g_progress->RemoveBars(Level);
    if (Level != 0)
        return;
    delete g_progress.data();
    g_progress = nullptr;
    if (g_controlRemembered) {
        // The form or the control may be gone by now; then there is nothing to give back.
        if (g_rememberedForm && g_rememberedControl) {
            // The form is activated first, because setFocus takes effect only in the active
            // window.
            g_rememberedForm->activateWindow();
            g_rememberedControl->setFocus(Qt::OtherFocusReason);
        }
    }
    // Forgotten in every case, so the next window looks up the focus afresh.
    g_rememberedForm = nullptr;
    g_rememberedControl = nullptr;
    g_controlRemembered = false;
}

TVmkfrmProgress *ProgressWindow() {
    // The pointer is good only until HideProgress(0) deletes the window, so fetch it again for
    // each poll.
    return g_progress.data();
}

namespace {
// A plain bool without a lock, which is why these functions belong to the main thread.
bool g_terminated = false;
} // namespace

void TerminateApplication() {
    // Set at once, so the running call chain can see the request before the loop acts on it. With
    // no application object this flag is the only effect.
    g_terminated = true;
    // Queued, so that a request made before the loop runs still ends it when it starts.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool ApplicationTerminated() {
    return g_terminated;
}

void ResetTerminateForTests() {
    // Clears the flag only; a quit already queued stays in the event queue.
    g_terminated = false;
}
