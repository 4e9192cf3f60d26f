// Diagnostics log, SQL error dumps and debug mode.
#include "vmkDebugUtils.h"
#include "VmkStrings.h"

#include "VmkClock.h"
#include "vmkUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace {

// Stays false until gDebugUtilsModule has run its detection, so a debug-only Log call made earlier
// during start-up writes nothing.
std::atomic<bool> gDebugMode{false};

// SQL error dumps that may share one moment's name, each with a suffix of its own.
constexpr int kMaxDumpsPerMoment = 10000;

// Serialises every Log call: the level update and the file write happen together, so lines
// never interleave and the level always matches its line.
std::mutex gLogLock;
// Inside Log it can dip to -1 when an exit has no matching enter; the clamp at the end of a
// written line brings it back to 0.
int gLogIndent = 0;          // guarded by gLogLock
QString *gLogRoot = nullptr; // guarded by gLogLock; never freed (read while shutting down)

// The caller must hold gLogLock, because gLogRoot may be replaced by another thread. The mutex is
// not recursive, so this function cannot take it itself.
QString LogRoot() {
    return (gLogRoot && !gLogRoot->isEmpty()) ? *gLogRoot : ExeFolder();
}

// Worked out again for each line, so a run that passes midnight continues in the next day's file.
// A program "demo" on 5 March 2024 gives LOGS/2024/03/demo_20240305.log. An empty result means the
// folder could not be created.
QString DailyLogPath(const QDateTime &now) {
    const QString folder = LogRoot() + QStringLiteral("/LOGS/") +
                           FormatDateTime(QStringLiteral("yyyy"), now) + QLatin1Char('/') +
                           FormatDateTime(QStringLiteral("mm"), now);
    if (!QDir().mkpath(folder))
        return QString();
    return folder + QLatin1Char('/') + QFileInfo(ExeFilePath()).completeBaseName() +
           QLatin1Char('_') + FormatDateTime(QStringLiteral("yyyymmdd"), now) +
           QStringLiteral(".log");
}

// Appends one line; false when the file cannot be opened or written.
bool AppendLine(const QString &path, const QByteArray &line) {
    QFile file(path);
    // Without the Text flag the CR LF ending goes to disk as given.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const bool written = file.write(line) == line.size();
    file.close();
    // QFile buffers its writes, so a full disk may show only when close flushes; the error is
    // therefore read after close.
    return written && file.error() == QFileDevice::NoError;
}

QStringList CommandLineParameters() {
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = file.readAll();
    // The kernel ends each argument with a zero byte. Without this chop, split would add an empty
    // parameter at the end; only one byte goes, so a real empty last argument survives.
    if (data.endsWith('\0'))
        data.chop(1);
    QStringList params;
    for (const QByteArray &part : data.split('\0'))
        params << QString::fromLocal8Bit(part);
    if (!params.isEmpty())
        params.removeFirst(); // the program itself
    return params;
}

bool DetectDebugMode() {
    return DebuggerPresent() || DebugModeFromParameters(CommandLineParameters());
}

// The module's life: decides the debug mode when the program starts and frames the run with
// its start and end lines.
struct TDebugUtilsModule {
    // The mode must be set before LogEnter, whose line is written only in debug mode.
    TDebugUtilsModule() {
        // Touch what the end line needs, so that it exists until the end line is written.
        FormatSettings();
        ExeFilePath();
        VmkNow();
        SetDebugMode(DetectDebugMode());
        LogEnter(QStringLiteral("Comienza el programa ..."), true);
    }
    // Depends on the mode at exit: if debug mode was switched off during the run, no end line is
    // written.
    ~TDebugUtilsModule() { LogExit(QStringLiteral("Termina el programa."), true); }
};

TDebugUtilsModule gDebugUtilsModule;

} // namespace

void Log(const QString &Msg, int Indent, bool WithTime, bool OnlyInDebug, const QString &FileName,
         int IndentBefore, int IndentAfter) {
    try {
        std::lock_guard<std::mutex> guard(gLogLock);
        // Leaves before the nesting level is touched, so debug-only enter and exit pairs do not
        // shift other lines while debug mode is off.
        if (OnlyInDebug && !IsDebugMode())
            return;
        // Read once, so the file's date and the time stamp agree even at midnight.
        const QDateTime now = VmkNow();
        // Applied before the level is read: with the level at 2, LogExit lowers it to 1 and its
        // line gets 3 spaces, matching the LogEnter line that opened the block.
        gLogIndent += IndentBefore;
        const int level = Indent == -1 ? gLogIndent : Indent;
        const QString path = FileName.isEmpty() ? DailyLogPath(now) : FileName;
        if (path.isEmpty())
            return;
        QString line;
        if (WithTime)
            line = FormatDateTime(QStringLiteral("yyyy/mm/dd - hh:nn:ss.zzz"), now) +
                   QStringLiteral(": ");
        if (level > 0)
            line += QString(3 * level, QLatin1Char(' '));
        line += Msg;
        line += QStringLiteral("\r\n");
        if (!AppendLine(path, line.toUtf8()))
            return;
        gLogIndent += IndentAfter;
        // An exit without an enter goes from 0 to -1; without this reset the next block would
        // start one level too shallow.
        if (gLogIndent < 0)
            gLogIndent = 0;
    } catch (...) {
        // Diagnostics must never break the caller: the line is lost.
    }
}

void LogEnter(const QString &Msg, bool OnlyInDebug, const QString &FileName) {
    Log(QStringLiteral("--> ") + Msg, -1, true, OnlyInDebug, FileName, 0, 1);
}

void LogExit(const QString &Msg, bool OnlyInDebug, const QString &FileName) {
    Log(QStringLiteral("<-- ") + Msg, -1, true, OnlyInDebug, FileName, -1, 0);
}

QString ExceptionClassName(const std::exception &E) {
    // E is a reference to a polymorphic type, so typeid gives the class actually thrown, not
    // std::exception.
    const char *mangled = typeid(E).name();
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence std::free as deleter; when it fails, the
    // mangled name is returned instead.
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
}

void LogSQLError(const std::exception &E, const QString &SQL) {
    QString root;
    {
        std::lock_guard<std::mutex> guard(gLogLock);
        root = LogRoot();
    }
    const QString folder = root + QStringLiteral("/DEBUG");
    const QString stamp = folder + QStringLiteral("/SQLERROR_") +
                          FormatDateTime(QStringLiteral("yyyymmddhhnnsszzz"), VmkNow());
    if (!QDir().mkpath(folder))
        throw ELogFileError(
            QStringLiteral("Cannot create the folder \"%1\"").arg(folder).toStdString());
    // Two failures within one millisecond (or two programs writing to the same folder) must not
    // share a dump: a name is taken by creating its file, and a name already taken is followed
    // by "_1", "_2", ..., which sort after it.
    QString path;
    for (int n = 0; path.isEmpty(); ++n) {
        const QString candidate = stamp + (n ? QLatin1Char('_') + QString::number(n) : QString()) +
                                  QStringLiteral(".err");
        QFile reserved(candidate);
        if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            path = candidate;
        else if (!QFileInfo::exists(candidate) || n >= kMaxDumpsPerMoment)
            throw ELogFileError(QStringLiteral("Cannot write the file \"%1\": %2")
                                    .arg(candidate, reserved.errorString())
                                    .toStdString());
    }
    const QString text = SQL + QStringLiteral("\r\n\r\nExceptionClass: ") + ExceptionClassName(E) +
                         QStringLiteral("\r\nExceptionMessage: ") + QString::fromUtf8(E.what()) +
                         QStringLiteral("\r\n");
    const QByteArray bytes = text.toUtf8();
    QString reason;
    if (!WriteFileAtomically(path, bytes, &reason)) {
        QFile::remove(path);
        throw ELogFileError(
            QStringLiteral("Cannot write the file \"%1\": %2").arg(path, reason).toStdString());
    }
}

bool IsDebugMode() {
    // Relaxed order is enough because no other data is published through this flag.
    return gDebugMode.load(std::memory_order_relaxed);
}

void SetDebugMode(bool Value) {
    gDebugMode.store(Value, std::memory_order_relaxed);
}

int GetLogIndent() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return gLogIndent;
}

bool DebugModeFromParameters(const QStringList &params) {
    for (const QString &param : params) {
        // Only the whole parameter counts: "/debug" matches, "--debug" and "debug=1" do not.
        const QString upper = AsciiUpperCase(param);
        if (upper == QLatin1String("DEBUG") || upper == QLatin1String("\\DEBUG") ||
            upper == QLatin1String("/DEBUG") || upper == QLatin1String("-DEBUG"))
            return true;
    }
    return false;
}

bool DebuggerPresent() {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The 10 skipped characters are the label itself. "TracerPid:" followed by a tab and 0
        // means no tracer; any other number is the tracer's process id.
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toLongLong() != 0;
    }
    return false;
}

QString DiagnosticsFolder() {
    std::lock_guard<std::mutex> guard(gLogLock);
    return LogRoot();
}

void VmkSetLogRootForTests(const QString &folder) {
    std::lock_guard<std::mutex> guard(gLogLock);
    // Created on first use and kept from then on; an empty text stays stored and makes LogRoot
    // fall back to the executable's folder.
    if (!gLogRoot)
        gLogRoot = new QString;
    *gLogRoot = folder;
}
