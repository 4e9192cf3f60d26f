// The developer tools' window, opened for a base form by Ctrl+Shift+Alt+D and by the button
// panel's corner.
#pragma once

#include <functional>

class TFrmBase;

// Shows the developer tools modally for Form and returns the window's modal result (10 asks the
// form to reset its grid layouts).
int ShowDebugForm(TFrmBase *Form);

// Tests: answers ShowDebugForm instead of the window while set; an empty function restores it.
void SetShowDebugFormForTests(std::function<int(TFrmBase *)> answer);
