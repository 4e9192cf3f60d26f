// Diagnostics of the shared library: the process-wide debug mode, the daily log file that every
// part writes through, and the dump files of failing SQL statements.
//
// The daily log is LOGS/yyyy/mm/<program>_yyyymmdd.log beside the executable; each line is
// "yyyy/mm/dd - hh:nn:ss.zzz: ", three spaces per nesting level, then the text, ended by CR LF.
// In debug mode the run starts with "--> Comienza el programa ..." and ends with
// "<-- Termina el programa.".
#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <stdexcept>

// Writes one line. Indent -1 writes at the current nesting level, any other value is the level
// of this line alone (negative: none). WithTime puts the time stamp in front. OnlyInDebug makes
// the call do nothing at all outside debug mode. A non-empty FileName writes to that file
// instead of the daily log. IndentBefore is added to the nesting level before the line,
// IndentAfter after it (the level never stays below 0). Never throws; a line that cannot be
// written is lost. May be called from any thread: one lock serialises every call.
void Log(const QString &Msg, int Indent = -1, bool WithTime = true, bool OnlyInDebug = false,
         const QString &FileName = QString(), int IndentBefore = 0, int IndentAfter = 0);

// "--> Msg" at the current level, then one level deeper. May be called from any thread.
void LogEnter(const QString &Msg, bool OnlyInDebug = false, const QString &FileName = QString());

// One level up, then "<-- Msg" at that level. May be called from any thread.
void LogExit(const QString &Msg, bool OnlyInDebug = false, const QString &FileName = QString());

// The log could not write a file it must not lose silently (an SQL error dump).
class ELogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes DEBUG/SQLERROR_yyyymmddhhnnsszzz.err beside the executable, whatever the debug mode:
// the statement, an empty line, "ExceptionClass: " and "ExceptionMessage: " of E. A dump never
// replaces another: one written in the same millisecond as an earlier one is named
// SQLERROR_yyyymmddhhnnsszzz_1.err (then _2, ...). Throws ELogFileError when the dump cannot be
// written.
void LogSQLError(const std::exception &E, const QString &SQL);

// The class name of an exception as a text ("EZSQLException", "std::runtime_error").
QString ExceptionClassName(const std::exception &E);

// Debug mode: decided at start-up (an attached debugger, or a parameter DEBUG, \DEBUG, /DEBUG
// or -DEBUG in any case), switchable later. Readable from any thread.
bool IsDebugMode();
void SetDebugMode(bool Value);

// The current nesting level of the log.
int GetLogIndent();

// The start-up decision on a list of parameters (the program's path not among them).
bool DebugModeFromParameters(const QStringList &params);
// Whether a debugger (any tracer) is attached to this process.
bool DebuggerPresent();

// The folder that holds LOGS/ and DEBUG/: the executable's folder, or the one tests set.
QString DiagnosticsFolder();

// Tests: the folder that stands in for the executable's folder for LOGS/ and DEBUG/; an empty
// text restores the executable's folder.
void VmkSetLogRootForTests(const QString &folder);
