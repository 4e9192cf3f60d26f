// The one way the program shows a modal box (message, question, text or password prompt) and
// reports an exception at a slot or event boundary. Tests install a responder that answers
// every box without showing anything, and read back what would have been shown.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

// Icon of a message box.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons of a message box, combined as flags: mbYes | mbNo.
enum TMsgDlgBtn : unsigned {
    mbYes = 0x01,
    mbNo = 0x02,
    mbOK = 0x04,
    mbCancel = 0x08,
    mbAbort = 0x10,
    mbRetry = 0x20,
    mbIgnore = 0x40,
};
using TMsgDlgButtons = unsigned;

// Results of a modal box: the button the user chose (mrNone when closed otherwise and the box
// has no Cancel button).
enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
};

// A plain box with the text and an OK button.
void ShowMessage(const QString &text);

// A box with the type's icon and the given buttons; returns the mr* value of the chosen button.
// Closing the box with Esc or its close box gives mrCancel when it has a Cancel button, else
// mrNo when it has a No button, else mrOk when it has only OK, else mrNone.
int MessageDlg(const QString &text, TMsgDlgType type, TMsgDlgButtons buttons);

// A prompt for one line of text with OK and Cancel. On OK, value becomes the typed text and the
// result is true; otherwise value is left unchanged. password: the text is masked and limited
// to 255 characters (the same box as InputPassword).
bool InputQuery(const QString &caption, const QString &prompt, QString &value,
                bool password = false);

// File prompts. PromptSaveFileName asks for a file to write, starting in folder with the
// proposed name, filter like "*.txt" or "Archivos SQL|*.SQL", the default suffix (without dot)
// added to a name that has none, and asks before an existing file is replaced.
// PromptOpenFileName asks for an existing file, PromptFolder for a folder (a new one can be
// made). Each returns the chosen path, or an empty text when the prompt was cancelled. Answered
// by the test responder (the request's caption is the title, text the folder, value the
// proposed name; mrOk with the path as value chooses it).
QString PromptSaveFileName(const QString &title, const QString &folder, const QString &proposed,
                           const QString &filter, const QString &suffix);
QString PromptOpenFileName(const QString &title, const QString &folder, const QString &filter);
QString PromptFolder(const QString &title, const QString &start);

// All of the above run on the main thread; called from another thread they are handed to it
// through RunInMainThread and wait for the answer.

// While the program ends (from the main window's close on), ShowMessage and MessageDlg show
// nothing: the text is logged, always, and MessageDlg answers as a box closed unanswered. The
// end then never waits for a click. Any thread.
void SetProgramEnding(bool ending);
bool ProgramEnding();

// --- Errors at a slot or event boundary -------------------------------------------------------

// Logs the exception (always, whatever the debug mode) and shows its message in an error box
// with an OK button (only logged while the program ends). Never throws.
void ReportException(const std::exception &e);
// The same for an exception that is not a std::exception.
void ReportUnknownException();

// Runs the body of a slot or event handler so that no exception leaves it: any exception is
// reported by ReportException and swallowed.
template <class F> void GuardSlot(F &&body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception &e) {
        ReportException(e);
    } catch (...) {
        ReportUnknownException();
    }
}

// --- Test seam --------------------------------------------------------------------------------

enum class TDialogKind { Message, MessageDlg, InputQuery, Password, SaveFile, OpenFile, Folder };

// What would have been shown.
struct TDialogRequest {
    TDialogKind kind = TDialogKind::Message;
    QString caption;                  // InputQuery, Password
    QString text;                     // message text, or the prompt of a query
    TMsgDlgType type = mtInformation; // MessageDlg; Message shows as mtCustom
    TMsgDlgButtons buttons = mbOK;    // MessageDlg; the others have their fixed buttons
    QString value;                    // initial text of a query
};

// Answers a box without showing it: returns the mr* result; for a query, mrOk confirms it and
// value (filled with the initial text) is what was "typed". Runs on the main thread.
using TDialogResponder = std::function<int(const TDialogRequest &request, QString &value)>;

// While a responder is set, no box is shown: each request goes to it and is recorded. An empty
// function restores the real boxes and keeps the record. Main thread only.
void SetDialogResponderForTests(TDialogResponder responder);
// For the library's own boxes built elsewhere (the password box): when a responder is set, it
// answers the request (which is recorded), the result goes to result and the answer to value,
// and the function returns true; otherwise it returns false. Main thread only.
bool AnswerByResponder(const TDialogRequest &request, QString &value, int &result);
// The requests recorded while a responder was set, oldest first; and their clearing.
const std::vector<TDialogRequest> &DialogsShownForTests();
void ClearDialogsShownForTests();
