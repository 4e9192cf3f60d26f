// winvnc: the program. "-run" keeps one x11vnc connected to the support repeater until it is
// told to end; "-kill" ends the running keeper. See WinVncCore.h for what callers rely on.
#include "WinVncCore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using namespace winvnc;
using Clock = std::chrono::steady_clock;

constexpr auto kChildGrace = std::chrono::seconds(3);  // x11vnc's time to end on SIGTERM
constexpr auto kKeeperGrace = std::chrono::seconds(6); // the keeper's time to end on -kill
// How often a new x11vnc is looked at until it has reached the repeater.
constexpr int kReachPollMs = 50;

void Say(const std::string &text)
{
    std::fprintf(stderr, "winvnc: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Seconds(Clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status ?";
}

// pread with its own offset reads from the start wherever the descriptor stands. An error ends the
// loop like the end of the file, so the caller gets what was read so far, perhaps nothing.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// The keeper of one x11vnc.
class Keeper
{
public:
    explicit Keeper(const Command &command) : m_command(command) {}

    int Run()
    {
        const char *display = ::getenv("DISPLAY");
        if (!display || !*display)
            throw EnvironmentError(kExitEnvironment, "no display: DISPLAY is not set");
        m_x11vnc = FindOnPath("x11vnc", ::getenv("PATH"));
        if (m_x11vnc.empty())
            throw EnvironmentError(kExitNoX11vnc, "x11vnc not found on PATH");
        std::string password;
        if (const char *file = ::getenv("WINVNC_RFBAUTH"); file && *file) {
            CheckPasswordFile(file);
            password = file;
        }
        m_args = X11vncArguments(m_command, password);

        // Ends with the program that started it; the parent is checked below as well, for a
        // parent that was gone before this line.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        m_parent = ::getppid();
        // A message to a reader that is gone (the launcher was killed) must not end the keeper
        // before it has ended x11vnc.
        ::signal(SIGPIPE, SIG_IGN);

        const std::string folder = RuntimeFolder();
        TakePidFile(folder + "/winvnc.pid");
        m_log = ::open((folder + "/winvnc-x11vnc.log").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        m_devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

        sigset_t signals;
        sigemptyset(&signals);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&signals, sig);
        ::sigprocmask(SIG_BLOCK, &signals, nullptr);
        m_signals = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_signals < 0)
            throw EnvironmentError(kExitEnvironment,
                                   std::string("signalfd: ") + std::strerror(errno));

        Say("keeping x11vnc connected to " + m_command.host + ":" + std::to_string(m_command.port) +
            (password.empty() ? "" : " (with password)"));
        Loop();
        Stop();
        return kExitOk;
    }

private:
    void TakePidFile(const std::string &path)
    {
        // No O_TRUNC here: until the lock is held, the content may be another keeper's record.
        m_pidFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_pidFile < 0)
            throw EnvironmentError(kExitEnvironment,
                                   "cannot open " + path + ": " + std::strerror(errno));
        // The lock lasts as long as the open descriptor, so m_pidFile must stay open until the
        // process ends; the kernel then drops the lock, even after a crash. A refused keeper may
        // find no record written yet, and its message then has no pid.
        if (::flock(m_pidFile, LOCK_EX | LOCK_NB) != 0) {
            const auto other = ParsePidRecord(ReadAll(m_pidFile));
            throw EnvironmentError(
                kExitAlreadyRunning,
                "already running" +
                    (other ? " (pid " + std::to_string(other->pid) + ")" : std::string()));
        }
        const auto start = ProcessStartTime(::getpid());
        const std::string record = FormatPidRecord({::getpid(), start.value_or(0)});
        if (::ftruncate(m_pidFile, 0) != 0 || ::pwrite(m_pidFile, record.data(), record.size(),
                                                       0) != static_cast<ssize_t>(record.size()))
            throw EnvironmentError(kExitEnvironment,
                                   "cannot write " + path + ": " + std::strerror(errno));
    }

    void Loop()
    {
        int quickExits = 0;
        Clock::time_point restartAt = Clock::now();
        for (;;) {
            if (m_child <= 0 && Clock::now() >= restartAt)
                Spawn();
            // Until x11vnc has reached the repeater it is looked at often, so that a short
            // session is seen too.
            int timeout = m_child > 0 && !m_reached ? kReachPollMs : 1000;
            if (m_child <= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - Clock::now());
                timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
            }
            pollfd pfd{m_signals, POLLIN, 0};
            ::poll(&pfd, 1, timeout);
            signalfd_siginfo info;
            while (::read(m_signals, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGCHLD) {
                    Say("ending on signal " + std::to_string(info.ssi_signo));
                    return;
                }
            }
            if (::getppid() != m_parent) {
                Say("the program that started winvnc has ended; ending");
                return;
            }
            // Looked at before it is reaped: its pid could be another process's after that.
            if (m_child > 0 && !m_reached && ConnectedToPort(m_child, m_command.port)) {
                m_reached = true;
                Say("x11vnc reached the repeater");
            }
            int status = 0;
            if (m_child > 0 && ::waitpid(m_child, &status, WNOHANG) == m_child) {
                m_child = 0;
                const auto ran = Clock::now() - m_started;
                quickExits = QuickExitsAfter(quickExits, ran, m_reached);
                const auto delay = RestartDelay(quickExits);
                restartAt = Clock::now() + delay;
                Say("x11vnc ended (" + DescribeStatus(status) + ") after " + Seconds(ran) +
                    "; starting it again in " + Seconds(delay));
            } else if (m_child < 0) {
                // fork failed: try again like after a quick exit.
                m_child = 0;
                restartAt = Clock::now() + RestartDelay(++quickExits);
            }
        }
    }

    void Spawn()
    {
        std::vector<char *> argv;
        for (std::string &arg : m_args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t keeper = ::getpid();
        m_started = Clock::now();
        m_reached = false;
        m_child = ::fork();
        if (m_child == 0) {
            // x11vnc never outlives its keeper, however the keeper ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != keeper)
                ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (m_devNull >= 0)
                ::dup2(m_devNull, STDIN_FILENO);
            if (m_log >= 0) {
                ::dup2(m_log, STDOUT_FILENO);
                ::dup2(m_log, STDERR_FILENO);
            }
            ::execv(m_x11vnc.c_str(), argv.data());
            ::_exit(127);
        }
        if (m_child < 0)
            Say(std::string("cannot start x11vnc: ") + std::strerror(errno));
        else
            Say("x11vnc started (pid " + std::to_string(m_child) + ")");
    }

    void Stop()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGTERM);
            const auto deadline = Clock::now() + kChildGrace;
            int status = 0;
            // waitpid gives 0 while the child still runs; its pid or an error ends the loop. An
            // unreaped child keeps its pid, so the SIGKILL below cannot reach a different process.
            while (::waitpid(m_child, &status, WNOHANG) == 0) {
                if (Clock::now() >= deadline) {
                    ::kill(m_child, SIGKILL);
                    ::waitpid(m_child, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_child = 0;
        }
        // Emptied, not removed: a keeper that starts now finds the file it locks.
        if (::ftruncate(m_pidFile, 0) != 0)
            Say(std::string("cannot empty the pid file: ") + std::strerror(errno));
        Say("ended");
    }

    Command m_command;
    std::string m_x11vnc;
    std::vector<std::string> m_args;
    pid_t m_parent = 0;
    pid_t m_child = 0;
    Clock::time_point m_started;
    bool m_reached = false; // the running x11vnc has been seen connected to the repeater
    int m_pidFile = -1;
    int m_log = -1;
    int m_devNull = -1;
    int m_signals = -1;
};

int Kill()
{
    const std::string path = RuntimeFolder() + "/winvnc.pid";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file and an emptied one both give no record, which counts as nothing to end.
    const auto record = fd >= 0 ? ParsePidRecord(ReadAll(fd)) : std::nullopt;
    if (fd >= 0)
        ::close(fd);
    if (!record) {
        Say("not running");
        return kExitOk;
    }
    if (!IsRunningWinVnc(*record)) {
        Say("pid " + std::to_string(record->pid) + " in " + path +
            " is not a running winvnc; nothing to end");
        return kExitOk;
    }
    ::kill(record->pid, SIGTERM);
    const auto deadline = Clock::now() + kKeeperGrace;
    // The start time is compared in each round, so a new process with the same pid ends the wait.
    // A keeper that has ended but is not yet reaped also counts as gone.
    while (IsRunningWinVnc(*record)) {
        if (Clock::now() >= deadline) {
            Say("pid " + std::to_string(record->pid) + " did not end; killing it");
            ::kill(record->pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const Command command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (command.action == Command::Action::Kill)
            return Kill();
        return Keeper(command).Run();
    } catch (const UsageError &e) {
        Say(e.what());
        Say("usage: winvnc -autoreconnect ID:<digits> -connect <host>:<port> -run | winvnc -kill");
        return kExitUsage;
    } catch (const EnvironmentError &e) {
        Say(e.what());
        return e.code;
    } catch (const std::exception &e) {
        // The two types above derive from std::exception as well, so this handler must stay last
        // or it would take over their exit codes.
        Say(e.what());
        return kExitEnvironment;
    }
}
