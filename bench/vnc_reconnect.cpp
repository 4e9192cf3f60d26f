// How soon winvnc's x11vnc is back at the support repeater after a support session ends: the
// repeater closes the connection (the viewer left), or x11vnc is killed, a second after it
// reached the repeater, several times in a row; and, for comparison, how long it waits while
// the repeater cannot be reached. Each figure is the time from the session's end to the next
// connection the repeater receives (its ID block and the server's RFB banner).
//
// Runs winvnc as built (beside this program) on a private Xvfb display, with the tests'
// repeater on loopback. Usage:
//   vnc_reconnect [sessions=6]
#include "TestRepeater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string ExeFolder()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? size_t(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

// Starts a program that ends with this one; its stdout on `out` and its stderr on `err` when
// given.
pid_t Start(const std::vector<std::string> &args, int out = -1, int err = -1)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
        ::dup2(err >= 0 ? err : null, STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void End(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A private X display on the first free number; its number, or -1.
int StartXvfb(pid_t &pid)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid = Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24",
                 "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string text;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        text += c;
    ::close(fds[0]);
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// The live x11vnc child of the keeper; 0 while there is none.
pid_t X11vncOf(pid_t keeper)
{
    std::ifstream children("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) +
                           "/children");
    pid_t child = 0;
    while (children >> child) {
        char exe[4096];
        const std::string link = "/proc/" + std::to_string(child) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, size_t(n)).find("x11vnc") != std::string::npos)
            return child;
    }
    return 0;
}

bool WaitCount(const supporttest::TTestRepeater &repeater, size_t count, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    while (repeater.Count() < count) {
        if (MsSince(start) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const std::string winvnc = ExeFolder() + "/winvnc";
    if (::access(winvnc.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s not found\n", winvnc.c_str());
        return 1;
    }
    pid_t xvfb = 0;
    const int display = StartXvfb(xvfb);
    if (display < 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    char runtime[] = "/tmp/vnc_reconnect.XXXXXX";
    if (!::mkdtemp(runtime))
        return 1;
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ::unsetenv("WINVNC_RFBAUTH");

    std::printf("winvnc back at the repeater after a session of 1 s, %d sessions in a row "
                "(ms from the session's end)\n",
                sessions);
    for (const bool kill : {false, true}) {
        supporttest::TTestRepeater repeater;
        const pid_t keeper = Start({winvnc, "-autoreconnect", "ID:123456", "-connect",
                                    "127.0.0.1:" + std::to_string(repeater.Port()), "-run"});
        std::printf("  %-36s", kill ? "x11vnc killed (SIGKILL):" : "repeater closes the session:");
        if (!WaitCount(repeater, 1, 20000)) {
            std::printf(" x11vnc never reached the repeater\n");
            End(keeper);
            continue;
        }
        for (int i = 1; i <= sessions; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const Clock::time_point end = Clock::now();
            if (kill) {
                const pid_t x11vnc = X11vncOf(keeper);
                if (x11vnc > 0)
                    ::kill(x11vnc, SIGKILL);
            } else {
                repeater.DropAll();
            }
            if (!WaitCount(repeater, size_t(i) + 1, 30000)) {
                std::printf(" (not back within 30 s)");
                break;
            }
            std::printf(" %6.0f", MsSince(end));
            std::fflush(stdout);
        }
        std::printf("\n");
        End(keeper);
    }

    // No repeater on the port: how often winvnc tries, and the waits it says it makes.
    {
        int port = 0;
        {
            supporttest::TTestRepeater probe; // a port that was free a moment ago
            port = probe.Port();
        }
        const std::string said = std::string(runtime) + "/winvnc.out";
        const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t keeper = Start({winvnc, "-autoreconnect", "ID:123456", "-connect",
                                    "127.0.0.1:" + std::to_string(port), "-run"},
                                   -1, err);
        ::close(err);
        std::this_thread::sleep_for(std::chrono::seconds(15));
        End(keeper);
        std::ifstream in(said);
        std::string line, waits;
        int attempts = 0;
        while (std::getline(in, line)) {
            const auto at = line.find("starting it again in ");
            if (at == std::string::npos)
                continue;
            ++attempts;
            waits += " " + line.substr(at + 21);
        }
        std::printf("  no repeater, 15 s: %d attempts ended, waits:%s\n", attempts, waits.c_str());
    }
    End(xvfb);
    std::string rm = std::string("rm -rf ") + runtime;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
