// The window-side services of the general utilities: the password box, the nested busy cursor
// and the module functions of the shared progress window. Main-thread dispatch itself is in
// VmkMainThread.h (included here for callers of these services).
#pragma once

#include "VmkMainThread.h"

#include <QFont>
#include <QSize>
#include <QString>

class TVmkfrmProgress;

// Average character size of a font: the width of "A".."Z" followed by "a".."z" divided by 52
// (integer division), and the height of that text.
QSize AverageCharSize(const QFont &font);

// The modal password box: a prompt, a masked edit (at most 255 characters) starting with Value
// all selected, and the buttons "OK" (Enter) and "Cancelar" (Esc). Returns true and sets Value
// to the typed text on OK; returns false and leaves Value unchanged otherwise. Answered by the
// dialog responder in tests (VmkDialogs.h). Called from another thread it runs on the main
// thread through RunInMainThread.
bool InputPassword(const QString &Caption, const QString &Prompt, QString &Value);

// The hourglass around a piece of work, nested: the cursor is restored by the Off that matches
// the first On. While a progress window is open neither call does anything (nor is counted).
// Main thread only.
void BusyCursorOn();
void BusyCursorOff();

// The shared progress window (main thread only). ShowProgress opens it if needed, sets its
// caption and adds the caller's task; it returns the task's row index, which the caller passes
// to the other calls and finally to HideProgress. HideProgress(Level) removes the rows from the
// last down to Level; HideProgress(0) closes the window and gives the focus back to the control
// that had it when the window was opened. StepProgress and SetProgressMax do nothing while no
// window is open.
int ShowProgress(int Max, const QString &RowCaption, int Rows, const QString &WindowCaption,
                 bool ShowCancel);
void StepProgress(int Index, int Delta, const QString &Text);
void SetProgressMax(int Index, int Max);
void HideProgress(int Level);
// The open progress window, or null; long work polls its Cancelled().
TVmkfrmProgress *ProgressWindow();

// The program's request to end: the event loop ends as soon as control returns to it (or at
// once when it starts, for a request made before). The current call chain goes on; it can ask
// ApplicationTerminated whether the request has been made. Main thread only.
void TerminateApplication();
bool ApplicationTerminated();
// Tests: forgets the request, so that the next test starts with a program that runs on.
void ResetTerminateForTests();
