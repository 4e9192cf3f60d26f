// winvnc: the VNC server that the remote-support launcher starts, on Debian's x11vnc.
//
//   winvnc -autoreconnect ID:<digits> -connect <host>:<port> -run
//   winvnc -kill
//
// Conventions callers rely on:
// - "-run" stays in the foreground as the keeper of one x11vnc on the current display
//   ($DISPLAY). x11vnc connects out to the repeater under the ID (the repeater's 250-byte ID
//   block, then the RFB handshake) and nothing else reaches the desktop: it listens on no port
//   of its own and takes no remote-control commands or connect requests from the display's
//   other clients (-noremote, -novncconnect). It ends when that connection drops or cannot be
//   made; the keeper starts it again 0.5 s later after a run that reached the repeater (so the
//   server waits there again within a second of a session's end) or ran 10 s, and backs off
//   to 1, 2, 4, 8 and at most 10 s while runs keep ending within 10 s without reaching it,
//   until the keeper is told to end.
// - The keeper ends, and ends x11vnc first, on SIGTERM, SIGINT or SIGHUP, on "-kill", and when
//   the process that started it ends (x11vnc also ends if the keeper itself is killed).
// - One keeper per user: the file winvnc.pid in the user's runtime folder ($XDG_RUNTIME_DIR,
//   else a private /tmp/winvnc-<uid>) holds its pid and start time under a lock while it runs,
//   and is emptied when it ends. A second "-run" refuses to start.
// - "-kill" ends the process named in that file only if it is a winvnc that started at the
//   recorded time, and returns once it has ended. Nothing is ever ended by name.
// - When the environment variable WINVNC_RFBAUTH names a password file, x11vnc asks every viewer
//   for that password (-rfbauth). A named file that cannot be read, or that is no file, stops
//   "-run": the desktop is never served without the password it was meant to have.
// - Exit codes: 0 ended as asked (or nothing to end); 2 a bad command line; 3 another keeper
//   runs; 4 x11vnc not found on PATH; 5 no display, no usable runtime folder or an unreadable
//   password file.
// - Messages go to stderr, one line each, beginning "winvnc: ". x11vnc's own output goes to
//   winvnc-x11vnc.log in the runtime folder, started afresh by every "-run".
//
// Choices made where a caller could not tell:
// - The repeater host may hold letters, digits, '.', '-' and '_' only: x11vnc reads ',' and '+'
//   in its connect string as separators, so such a host would reach somewhere else.
// - The ID is "ID:" and one to nine digits; the port 1 to 65535. Options may come in any order,
//   each once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace winvnc
{

enum ExitCode {
    kExitOk = 0,
    kExitUsage = 2,
    kExitAlreadyRunning = 3,
    kExitNoX11vnc = 4,
    kExitEnvironment = 5,
};

// A command line that is not one of the two above.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Something the keeper needs is missing or unusable; carries the exit code to end with.
class EnvironmentError : public std::runtime_error
{
public:
    EnvironmentError(int code, const std::string &what) : std::runtime_error(what), code(code) {}
    int code;
};

struct Command {
    enum class Action { Run, Kill };
    Action action = Action::Run;
    std::string id;   // "ID:123456"
    std::string host; // repeater host
    int port = 0;     // repeater port
};

// The arguments after the program's name. Throws UsageError.
Command ParseCommandLine(const std::vector<std::string> &args);

// x11vnc's arguments (its name first) for a "-run" command; with a password file, -rfbauth.
std::vector<std::string> X11vncArguments(const Command &command, const std::string &passwordFile);

// Throws EnvironmentError (kExitEnvironment) unless `file` is a regular file, or a link to one,
// that can be opened and read.
void CheckPasswordFile(const std::string &file);

// The wait before starting x11vnc again, after `quickExits` runs in a row that ended early.
std::chrono::milliseconds RestartDelay(int quickExits);
// A run shorter than this that never reached the repeater counts as ended early.
inline constexpr std::chrono::seconds kQuickRun{10};
// The count of early ends after a run of `ran` that did or did not reach the repeater: a run
// that reached it (a support session, however short, or one cut by the repeater or a kill)
// starts the count afresh, so the server is back at the repeater at once.
int QuickExitsAfter(int quickExits, std::chrono::steady_clock::duration ran, bool reachedRepeater);

// A TCP socket of a process, IPv4 or IPv6.
struct TcpSocket {
    bool listening = false;
    bool established = false;
    int localPort = 0;
    int remotePort = 0;
};
// The TCP sockets that a process holds open, from /proc; empty for a process that is gone.
std::vector<TcpSocket> TcpSocketsOf(pid_t pid);
// Whether the process holds an established TCP connection to `port`.
bool ConnectedToPort(pid_t pid, int port);

// The pid file's record: "<pid> <start time in clock ticks since boot>\n".
struct PidRecord {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};
std::string FormatPidRecord(const PidRecord &record);
std::optional<PidRecord> ParsePidRecord(const std::string &text);

// The start time of a live process (field 22 of /proc/<pid>/stat); none for a process that is
// gone or a zombie.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// Whether the record names a live process that runs a program called winvnc and started at the
// recorded time (so not a later process that reuses the pid).
bool IsRunningWinVnc(const PidRecord &record);

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/winvnc-<uid>, made with mode 0700 and
// refused unless it is a folder of this user that no one else can enter. Throws
// EnvironmentError.
std::string RuntimeFolder();

// The first executable file called `name` in a colon-separated PATH (empty entries skipped);
// empty when none.
std::string FindOnPath(const std::string &name, const char *path);

} // namespace winvnc
