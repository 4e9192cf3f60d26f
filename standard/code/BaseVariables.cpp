// The shared library's settings and their defaults.
#include "BaseVariables.h"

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
