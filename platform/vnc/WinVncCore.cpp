// The parts of winvnc that tests can call on their own: its command lines, x11vnc's arguments,
// the back-off, the pid file's record and the checks on processes and folders.
#include "WinVncCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace winvnc
{

namespace
{

// Turns text into checked values and asks the system about processes and folders, keeping no state
// between calls. A "-run" command line becomes a Command whose parts have passed the checks here
// before X11vncArguments joins them into one connect string. The pid record is written by
// FormatPidRecord, read back by ParsePidRecord and compared with /proc by IsRunningWinVnc. Bad
// arguments and an unusable fallback folder throw; a bad record, an ended process or a program not
// found give an empty or false result.
bool AllDigits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool HostChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

void CheckId(const std::string &id)
{
    // The length limit is 3 for "ID:" plus 9 digits, so "ID:123456789" passes and a tenth digit is
    // refused. A bare "ID:" fails too, because AllDigits is false for empty text.
    if (id.rfind("ID:", 0) != 0 || id.size() > 3 + 9 || !AllDigits(id.substr(3)))
        throw UsageError("-autoreconnect wants ID:<digits>, not \"" + id + "\"");
}

void SplitAddress(const std::string &address, Command &command)
{
    // The last colon splits the address, so "a:b:5500" gives the host "a:b", which HostChar then
    // refuses.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        throw UsageError("-connect wants <host>:<port>, not \"" + address + "\"");
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), HostChar))
        throw UsageError("not a repeater host: \"" + host + "\"");
    // The order matters: digits and length are tested first, so stoi sees at most 99999 and cannot
    // throw or overflow. "65536" gets as far as the range test and is refused there.
    if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
        throw UsageError("not a repeater port: \"" + port + "\"");
    command.host = host;
    command.port = std::stoi(port);
}

} // namespace

Command ParseCommandLine(const std::vector<std::string> &args)
{
    Command command;
    bool run = false, kill = false, haveId = false, haveAddress = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Steps i on to the next argument, so the loop does not read the value as an option.
        // Whatever follows is taken, even "-run"; the check on the value's form then refuses it.
        auto value = [&]() -> const std::string & {
            if (i + 1 >= args.size())
                throw UsageError(arg + " wants a value");
            return args[++i];
        };
        auto once = [&](bool &seen) {
            if (seen)
                throw UsageError(arg + " given twice");
            seen = true;
        };
        if (arg == "-run") {
            once(run);
        } else if (arg == "-kill") {
            once(kill);
        } else if (arg == "-autoreconnect") {
            once(haveId);
            command.id = value();
            CheckId(command.id);
        } else if (arg == "-connect") {
            once(haveAddress);
            SplitAddress(value(), command);
        } else {
            throw UsageError("unknown argument \"" + arg + "\"");
        }
    }
    if (kill) {
        if (run || haveId || haveAddress)
            throw UsageError("-kill takes no other argument");
        command.action = Command::Action::Kill;
        return command;
    }
    if (!run)
        throw UsageError("-run or -kill is needed");
    if (!haveId || !haveAddress)
        throw UsageError("-run needs -autoreconnect ID:<digits> and -connect <host>:<port>");
    command.action = Command::Action::Run;
    return command;
}

std::vector<std::string> X11vncArguments(const Command &command, const std::string &passwordFile)
{
    std::vector<std::string> args = {
        "x11vnc",
        "-connect_or_exit",
        "repeater=" + command.id + "+" + command.host + ":" + std::to_string(command.port),
        "-localhost",
        "-rfbport",
        "0",
        // Any X client of the display could otherwise tell x11vnc what to do (open a port,
        // connect to a viewer of its choosing) through the X11VNC_REMOTE and VNC_CONNECT
        // properties.
        "-noremote",
        "-novncconnect",
    };
    if (passwordFile.empty()) {
        args.push_back("-nopw");
    } else {
        args.push_back("-rfbauth");
        args.push_back(passwordFile);
    }
    return args;
}

void CheckPasswordFile(const std::string &file)
{
    const auto fail = [&](const std::string &why) {
        throw EnvironmentError(kExitEnvironment,
                               "cannot read the password file " + file + ": " + why);
    };
    // Not blocking: a pipe by that name must fail here, not hang the keeper.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail(std::strerror(errno));
    struct stat st {
    };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char byte;
    const bool readable = regular && ::read(fd, &byte, 1) >= 0;
    const int error = errno;
    ::close(fd);
    if (!regular)
        fail(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a file");
    if (!readable)
        fail(std::strerror(error));
}

std::chrono::milliseconds RestartDelay(int quickExits)
{
    using std::chrono::milliseconds;
    // The clamp keeps the shift in range for a negative or huge count. 0 gives 500 ms, 3 gives
    // 4000 ms, and 5 gives 16000 ms, which the cap brings down to 10000.
    const int shift = std::clamp(quickExits, 0, 5);
    return std::min(milliseconds(500) * (1 << shift), milliseconds(10000));
}

int QuickExitsAfter(int quickExits, std::chrono::steady_clock::duration ran, bool reachedRepeater)
{
    if (reachedRepeater || ran >= kQuickRun)
        return 0;
    return std::max(quickExits, 0) + 1;
}

namespace
{

// The port of a /proc/net/tcp address, "0100007F:1F90"; -1 when it is none.
int PortOf(const std::string &address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 >= address.size())
        return -1;
    char *end = nullptr;
    const long port = std::strtol(address.c_str() + colon + 1, &end, 16);
    return *end == '\0' && port >= 0 && port <= 65535 ? int(port) : -1;
}

} // namespace

std::vector<TcpSocket> TcpSocketsOf(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    if (DIR *fds = ::opendir((base + "/fd").c_str())) {
        while (const dirent *entry = ::readdir(fds)) {
            char target[64];
            const std::string link = base + "/fd/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? size_t(n) : 0);
            if (text.rfind("socket:[", 0) == 0 && text.back() == ']')
                inodes.insert(text.substr(8, text.size() - 9));
        }
        ::closedir(fds);
    }
    std::vector<TcpSocket> sockets;
    if (inodes.empty())
        return sockets;
    // The process's own network namespace: its tables, not ours.
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(base + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode) ||
                inodes.count(inode) == 0)
                continue;
            TcpSocket socket;
            socket.established = state == "01";
            socket.listening = state == "0A";
            socket.localPort = PortOf(local);
            socket.remotePort = PortOf(remote);
            sockets.push_back(socket);
        }
    }
    return sockets;
}

bool ConnectedToPort(pid_t pid, int port)
{
    const std::vector<TcpSocket> sockets = TcpSocketsOf(pid);
    return std::any_of(sockets.begin(), sockets.end(), [port](const TcpSocket &s) {
        return s.established && s.remotePort == port;
    });
}

std::string FormatPidRecord(const PidRecord &record)
{
    return std::to_string(record.pid) + " " + std::to_string(record.startTime) + "\n";
}

std::optional<PidRecord> ParsePidRecord(const std::string &text)
{
    std::istringstream in(text);
    std::string pid, start, rest;
    // Exactly two fields may be present: a third read that succeeds means extra text. Nine digits
    // fit pid_t and nineteen fit unsigned long long, so the conversions below cannot overflow. An
    // emptied file fails at the first read.
    if (!(in >> pid >> start) || (in >> rest) || !AllDigits(pid) || !AllDigits(start) ||
        pid.size() > 9 || start.size() > 19)
        return std::nullopt;
    PidRecord record;
    record.pid = static_cast<pid_t>(std::stol(pid));
    record.startTime = std::stoull(start);
    // A pid of 0 would make kill() signal the caller's whole process group, and 1 is the init
    // process, so neither may come out as a target.
    if (record.pid <= 1)
        return std::nullopt;
    return record;
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!file || !std::getline(file, stat))
        return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the fields
    // are counted from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field && values.size() < 20)
        values.push_back(field);
    // The first value after the name is field 3, the state, so values[19] is field 22. Z and X
    // mark a process that has ended but still has an entry.
    if (values.size() < 20 || values[0] == "Z" || values[0] == "X" || !AllDigits(values[19]))
        return std::nullopt;
    return std::stoull(values[19]);
}

bool IsRunningWinVnc(const PidRecord &record)
{
    const auto start = ProcessStartTime(record.pid);
    if (!start || *start != record.startTime)
        return false;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(record.pid) + "/exe";
    // readlink writes no terminating zero, so the length it returns sets the end of the string. If
    // the link cannot be read, the record counts as not running.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    std::string exe(target, static_cast<size_t>(n));
    // A program replaced on disk while it runs (a new build) reads "... (deleted)".
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    const auto slash = exe.rfind('/');
    return exe.substr(slash == std::string::npos ? 0 : slash + 1) == "winvnc";
}

std::string RuntimeFolder()
{
    if (const char *xdg = ::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return xdg;
    const uid_t uid = ::getuid();
    const std::string folder = "/tmp/winvnc-" + std::to_string(uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw EnvironmentError(kExitEnvironment,
                               "cannot make " + folder + ": " + std::strerror(errno));
    struct stat st {
    };
    // lstat does not follow links, so a symbolic link at this path is refused whatever it points
    // to. 077 picks out the group and other bits: mode 0700 passes, 0750 does not.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 077) != 0)
        throw EnvironmentError(kExitEnvironment,
                               folder + " is not a private folder of this user; not using it");
    return folder;
}

std::string FindOnPath(const std::string &name, const char *path)
{
    if (!path)
        return {};
    std::string folders = path;
    size_t begin = 0;
    // With "a:b" the pieces begin at 0 and 2; begin then becomes 4, past the size of 3, and the
    // loop ends.
    while (begin <= folders.size()) {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        // An empty entry would be the current folder, where anyone could have left an
        // x11vnc: it is skipped.
        const std::string folder = folders.substr(begin, end - begin);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            struct stat st {
            };
            // Folders carry the execute bit too, so access alone would accept a folder of that
            // name.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        begin = end + 1;
    }
    return {};
}

} // namespace winvnc
