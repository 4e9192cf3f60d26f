// Modal boxes on Qt's message box and input dialog, the test responder that stands in for
// them, and the report of an exception caught at a slot boundary.
#include "VmkDialogs.h"

#include "VmkMainThread.h"
#include "vmkDebugUtils.h"
#include "vmkUtilsGui.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>

namespace {

// Main thread only.
TDialogResponder g_responder;
// Filled by AnswerByResponder alone, so it stays empty while real boxes are shown. It outlives a
// change of responder and is emptied only by ClearDialogsShownForTests.
std::vector<TDialogRequest> g_shown;
// Set by the program's end; read by any thread that reports.
std::atomic<bool> g_ending{false};

// While the program ends a box is not shown (nobody may be there to close it, and the end
// must not wait): its text goes to the log. Returns true when that is the case.
bool LoggedForTheEnd(const QString &text)
{
    // Checked on the calling thread, before the handover to the main thread, so a worker that
    // reports during the end does not wait for that thread.
    if (!g_ending.load())
        return false;
    Log(QStringLiteral("El programa termina; no se muestra el mensaje: ") + text);
    return true;
}

// Ties the three names of one button: the flag callers pass, Qt's button, and the mr* value
// returned.
struct ButtonInfo {
    TMsgDlgBtn flag;
    QMessageBox::StandardButton standard;
    int result;
};

// ShowBox reads this table in both directions, flag to Qt button and clicked button to result. A
// flag without a row here would neither be shown nor give a result.
constexpr ButtonInfo kButtons[] = {
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
};

// The answer of a box closed without choosing a button.
int EscapeResult(TMsgDlgButtons buttons) {
    // The order decides: mbYes | mbNo | mbCancel gives mrCancel, mbYes | mbNo gives mrNo, and
    // mbAbort | mbRetry | mbIgnore falls through to mrNone.
    if (buttons & mbCancel)
        return mrCancel;
    if (buttons & mbNo)
        return mrNo;
    if (buttons & mbOK)
        return mrOk;
    return mrNone;
}

// The same choice as EscapeResult, as a Qt button. Both must test the flags in the same order, or
// Esc in a shown box would answer differently from a box that was never shown.
QMessageBox::StandardButton EscapeButton(TMsgDlgButtons buttons) {
    if (buttons & mbCancel)
        return QMessageBox::Cancel;
    if (buttons & mbNo)
        return QMessageBox::No;
    if (buttons & mbOK)
        return QMessageBox::Ok;
    return QMessageBox::NoButton;
}

// The button Enter presses: the first of this list that the box has, whatever the order of the
// flags. mbYes | mbNo gives Yes; mbAbort | mbRetry | mbIgnore gives Retry.
QMessageBox::StandardButton DefaultButton(TMsgDlgButtons buttons) {
    for (TMsgDlgBtn b : {mbOK, mbYes, mbRetry, mbAbort, mbNo, mbCancel, mbIgnore}) {
        if (buttons & b) {
            for (const ButtonInfo &info : kButtons) {
                if (info.flag == b)
                    return info.standard;
            }
        }
    }
    return QMessageBox::NoButton;
}

QString CaptionFor(TMsgDlgType type) {
    switch (type) {
    case mtWarning:
        return QStringLiteral("Warning");
    case mtError:
        return QStringLiteral("Error");
    case mtInformation:
        return QStringLiteral("Information");
    case mtConfirmation:
        return QStringLiteral("Confirm");
    case mtCustom:
        // A custom box has no caption of its own and takes the application's display name below.
        break;
    }
    return QApplication::applicationDisplayName();
}

QMessageBox::Icon IconFor(TMsgDlgType type) {
    switch (type) {
    case mtWarning:
        return QMessageBox::Warning;
    case mtError:
        return QMessageBox::Critical;
    case mtInformation:
        return QMessageBox::Information;
    case mtConfirmation:
        return QMessageBox::Question;
    case mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

// False for a console or GUI-only application object and also when there is none, as qobject_cast
// of null gives null. Widgets may not be created in either case.
bool HaveWidgets() {
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
}

// Main thread only.
int ShowBox(const QString &text, TMsgDlgType type, TMsgDlgButtons buttons) {
    if (!HaveWidgets()) {
        // A program without windows cannot ask; the box counts as closed unanswered.
        qWarning("%s", qUtf8Printable(text));
        return EscapeResult(buttons);
    }
    QMessageBox box(IconFor(type), CaptionFor(type), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    QMessageBox::StandardButtons standard;
    for (const ButtonInfo &info : kButtons) {
        if (buttons & info.flag)
            standard |= info.standard;
    }
    // With no known flag the box would have no button to close it, so it gets OK. That OK is not
    // among the caller's buttons, so for buttons == 0 the loop at the end skips it and the result
    // is mrNone.
    if (!standard)
        standard = QMessageBox::Ok;
    box.setStandardButtons(standard);
    box.setDefaultButton(DefaultButton(buttons));
    if (QMessageBox::StandardButton esc = EscapeButton(buttons); esc != QMessageBox::NoButton)
        box.setEscapeButton(esc);
    box.exec();
    // A box closed with no button to stand for it yields NoButton, which matches no row and ends
    // at EscapeResult.
    const QMessageBox::StandardButton clicked = box.standardButton(box.clickedButton());
    for (const ButtonInfo &info : kButtons) {
        if (info.standard == clicked && (buttons & info.flag))
            return info.result;
    }
    return EscapeResult(buttons);
}

// Runs fn on the main thread; a dropped call leaves the caller's default answer in place.
void OnMainThread(const std::function<void()> &fn) {
    // The lambdas passed here capture the caller's locals by reference. That holds because
    // RunInMainThread returns only when fn has finished or will never run; an exception from fn is
    // rethrown in the caller.
    RunInMainThread(fn);
}

} // namespace

bool AnswerByResponder(const TDialogRequest &request, QString &value, int &result) {
    if (!g_responder)
        return false;
    // Recorded before the responder runs, so the request is kept even if the responder throws.
    g_shown.push_back(request);
    // The responder starts from the initial text: one that returns mrOk without touching value
    // confirms that text. value is overwritten on a cancel too, so callers pass a scratch string
    // and copy it only on mrOk.
    QString answer = request.value;
    result = g_responder(request, answer);
    value = answer;
    return true;
}

void SetProgramEnding(bool ending)
{
    // Acts on boxes asked for from now on; one already open stays until it is answered.
    g_ending.store(ending);
}

bool ProgramEnding()
{
    return g_ending.load();
}

void ShowMessage(const QString &text) {
    if (LoggedForTheEnd(text))
        return;
    OnMainThread([&] {
        TDialogRequest request;
        request.kind = TDialogKind::Message;
        request.text = text;
        request.type = mtCustom;
        request.buttons = mbOK;
        QString unused;
        int result = mrOk;
        if (AnswerByResponder(request, unused, result))
            return;
        ShowBox(text, mtCustom, mbOK);
    });
}

int MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons buttons) {
    // Set before anything can fail: a program that is ending and a call dropped by the main thread
    // both return this. For mbYes | mbNo that is mrNo.
    int result = EscapeResult(buttons);
    if (LoggedForTheEnd(text))
        return result;
    OnMainThread([&] {
        TDialogRequest request;
        request.kind = TDialogKind::MessageDlg;
        request.text = text;
        request.type = type;
        request.buttons = buttons;
        QString unused;
        int answer = result;
        if (AnswerByResponder(request, unused, answer)) {
            result = answer;
            return;
        }
        result = ShowBox(text, type, buttons);
    });
    return result;
}

bool InputQuery(const QString &caption, const QString &prompt, QString &value, bool password) {
    if (password)
        return InputPassword(caption, prompt, value);
    // Stays false when the prompt is cancelled, the call is dropped or there are no widgets; value
    // is then untouched.
    bool confirmed = false;
    OnMainThread([&] {
        TDialogRequest request;
        request.kind = TDialogKind::InputQuery;
        request.caption = caption;
        request.text = prompt;
        request.value = value;
        QString typed;
        int result = mrCancel;
        if (AnswerByResponder(request, typed, result)) {
            if (result == mrOk) {
                value = typed;
                confirmed = true;
            }
            return;
        }
        if (!HaveWidgets())
            return;
        // Tells a confirmed empty text from a cancel, since getText returns an empty string for
        // both.
        bool ok = false;
        const QString text = QInputDialog::getText(QApplication::activeWindow(), caption, prompt,
                                                   QLineEdit::Normal, value, &ok);
        if (ok) {
            value = text;
            confirmed = true;
        }
    });
    return confirmed;
}

namespace {

// "Archivos SQL|*.SQL" (a description and its pattern) or a bare "*.txt", as Qt writes filters.
QString QtFilter(const QString &filter) {
    // Parts are taken in pairs and an odd last one is kept as it is: "A|*.a|B|*.b" becomes "A
    // (*.a);;B (*.b)", and "*.txt" stays "*.txt".
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        out << parts[i] + QStringLiteral(" (") + parts[i + 1] + QLatin1Char(')');
    if (parts.size() % 2 == 1)
        out << parts.back();
    return out.join(QStringLiteral(";;"));
}

// Common body of the three file prompts. The result is empty on cancel, on a dropped call and
// without widgets, so callers cannot tell these apart. filter and suffix do not reach the test
// request.
QString AskFile(TDialogKind kind, const QString &title, const QString &folder,
                const QString &proposed, const QString &filter, const QString &suffix) {
    QString chosen;
    OnMainThread([&] {
        TDialogRequest request;
        request.kind = kind;
        request.caption = title;
        request.text = folder;
        request.value = proposed;
        QString answer;
        int result = mrCancel;
        if (AnswerByResponder(request, answer, result)) {
            if (result == mrOk)
                chosen = answer;
            return;
        }
        if (!HaveWidgets())
            return;
        QFileDialog dialog(QApplication::activeWindow(), title, folder, QtFilter(filter));
        if (kind == TDialogKind::Folder) {
            dialog.setFileMode(QFileDialog::Directory);
            // Qt honours this option only in Directory mode.
            dialog.setOption(QFileDialog::ShowDirsOnly);
        } else if (kind == TDialogKind::SaveFile) {
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            // AnyFile accepts a name that does not exist yet, which ExistingFile would refuse.
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setDefaultSuffix(suffix);
            if (!proposed.isEmpty())
                dialog.selectFile(proposed);
        } else {
            dialog.setFileMode(QFileDialog::ExistingFile);
        }
        // constFirst needs a non-empty list, hence the second test.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    });
    return chosen;
}

} // namespace

QString PromptSaveFileName(const QString &title, const QString &folder, const QString &proposed,
                           const QString &filter, const QString &suffix) {
    return AskFile(TDialogKind::SaveFile, title, folder, proposed, filter, suffix);
}

QString PromptOpenFileName(const QString &title, const QString &folder, const QString &filter) {
    return AskFile(TDialogKind::OpenFile, title, folder, QString(), filter, QString());
}

QString PromptFolder(const QString &title, const QString &start) {
    return AskFile(TDialogKind::Folder, title, start, QString(), QString(), QString());
}

void ReportException(const std::exception &e) {
    try {
        const QString message = QString::fromUtf8(e.what());
        // Logged before the box, so the record exists even if showing the box fails or blocks.
        Log(QStringLiteral("Excepción ") + ExceptionClassName(e) + QStringLiteral(": ") + message);
        // MessageDlg would log the text a second time while the program ends.
        if (!g_ending.load()) // logged just now
            MessageDlg(message, mtError, mbOK);
    } catch (...) {
        // Reporting must never throw out of the boundary it protects.
    }
}

void ReportUnknownException() {
    try {
        const QString message = QStringLiteral("Excepción desconocida");
        Log(message);
        if (!g_ending.load())
            MessageDlg(message, mtError, mbOK);
    } catch (...) {
    }
}

void SetDialogResponderForTests(TDialogResponder responder) {
    g_responder = std::move(responder);
}

const std::vector<TDialogRequest> &DialogsShownForTests() {
    // A reference to the live record: later boxes and ClearDialogsShownForTests change what the
    // caller sees, so a test that needs a snapshot must copy it.
    return g_shown;
}

void ClearDialogsShownForTests() {
    g_shown.clear();
}
