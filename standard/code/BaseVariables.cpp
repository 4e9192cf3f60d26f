// The shared library's settings and their defaults.
#include "BaseVariables.h"

#include "GridStyle.h"

TDataSet *UserDataset = nullptr;
QString UserNameField;
QString LoginField = QStringLiteral("Login");
QString PasswordField = QStringLiteral("Password");
QString UsersTable = QStringLiteral("Usuarios");
TZConnection *DefaultConnection = nullptr;
QString GridsConfigFile = QStringLiteral("GridsConfig.ini");
QString DBUser = QStringLiteral("vormak");
QString AdminPassword;
QString RegistrySubKey;
bool UseProgressColor = false;
TColor ProgressColor = 0xF9CA90;
TcxStyle *SharedStyle1 = nullptr;
TcxStyle *SharedStyle2 = nullptr;

namespace {

// The module's life, after the settings above have their defaults: the two shared grid styles
// are made at start-up and freed at shut-down, when the string settings are emptied as well.
struct TBaseVariablesModule {
    TBaseVariablesModule() {
        SharedStyle1 = new TcxStyle;
        SharedStyle2 = new TcxStyle;
    }
    ~TBaseVariablesModule() {
        delete SharedStyle1;
        SharedStyle1 = nullptr;
        delete SharedStyle2;
        SharedStyle2 = nullptr;
        for (QString *text : {&UserNameField, &LoginField, &PasswordField, &UsersTable,
                              &GridsConfigFile, &DBUser, &AdminPassword, &RegistrySubKey})
            text->clear();
    }
};

TBaseVariablesModule gBaseVariablesModule;

} // namespace

bool MatchesAdminPassword(const QString &typed) {
    if (AdminPassword.isEmpty())
        return false;
    // Compare every character whatever the first difference, so that the time taken does not
    // tell how much of a guess was right.
    const QString &secret = AdminPassword;
    unsigned diff = unsigned(typed.size() ^ secret.size());
    for (qsizetype i = 0; i < typed.size(); ++i)
        diff |= typed[i].unicode() ^ secret[i % secret.size()].unicode();
    return diff == 0;
}
