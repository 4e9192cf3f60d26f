// The developer tools' entry point. The tools themselves (query browser, dataset viewer, debug
// mode switch) are not in this build yet: the entry answers "closed" so that a form's hot key and
// its button-panel corner lead somewhere defined.
#include "DebugFrm.h"

#include "VmkDialogs.h"

namespace
{

std::function<int(TFrmBase *)> g_answerForTests;

} // namespace

int ShowDebugForm(TFrmBase *Form)
{
    if (g_answerForTests)
        return g_answerForTests(Form);
    return mrCancel;
}

void SetShowDebugFormForTests(std::function<int(TFrmBase *)> answer)
{
    g_answerForTests = std::move(answer);
}
