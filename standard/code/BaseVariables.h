// The shared library's settings: process-wide variables with built-in defaults that a program
// may change at start-up, before any window exists, and that the library reads on the main
// thread.
#pragma once

#include <QString>

#include <cstdint>

class TDataSet;     // a dataset of the database layer
class TZConnection; // a database connection of the database layer
class TcxStyle;     // a grid style (GridStyle.h)

// Colour as the library stores it: $00BBGGRR (low byte red).
using TColor = std::uint32_t;

// The dataset that holds the signed-in user, and the name of its user-name field.
extern TDataSet *UserDataset;
extern QString UserNameField;
extern QString LoginField;    // "Login"
extern QString PasswordField; // "Password"
extern QString UsersTable;    // "Usuarios"
// The connection every base form starts with; none by default.
extern TZConnection *DefaultConnection;
extern QString GridsConfigFile; // "GridsConfig.ini"
// The account of the library's own database connections.
extern QString DBUser; // "vormak"
// The administrator password: the password of those connections and the text the developer
// prompts compare with. Empty until the program sets it; an empty password matches nothing.
extern QString AdminPassword;
// A further registry key for the grid layouts, when not empty.
extern QString RegistrySubKey;
// Progress bars take ProgressColor instead of navy when set.
extern bool UseProgressColor;
extern TColor ProgressColor; // $F9CA90, light blue

// Two grid styles for the programs' grids, made without owner when the program starts and
// freed when it ends (which also empties the string settings above). Nothing in this system
// uses them.
extern TcxStyle *SharedStyle1;
extern TcxStyle *SharedStyle2;

// Whether a typed text is the administrator password. An empty AdminPassword refuses every
// text, the empty text included.
bool MatchesAdminPassword(const QString &typed);
