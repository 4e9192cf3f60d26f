// winvnc's command lines, x11vnc's arguments, its back-off and the checks that keep "-kill" from
// ending anything but the keeper it recorded.
#include "WinVncCore.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace winvnc;

// Feeds tables of good and bad input to winvnc's parsing and formatting functions, then tries its
// process checks on real processes. A command line must have one of two exact forms; the ID, host
// and port taken from it become x11vnc's connect argument. A pid record counts only if it parses
// and a live winvnc has both its pid and its start time. The last test forks a child, so it
// depends on the order of its fork, kill and wait.
TEST(WinVncCommandLine, TheLaunchersTwoCommandLinesAreAccepted)
{
    const Command run = ParseCommandLine(
        {"-autoreconnect", "ID:123456", "-connect", "repetidor.example.net:5502", "-run"});
    EXPECT_EQ(run.action, Command::Action::Run);
    EXPECT_EQ(run.id, "ID:123456");
    EXPECT_EQ(run.host, "repetidor.example.net");
    EXPECT_EQ(run.port, 5502);

    EXPECT_EQ(ParseCommandLine({"-kill"}).action, Command::Action::Kill);
}

TEST(WinVncCommandLine, AnythingElseIsAUsageError)
{
    // Most entries change one thing in the valid run line: a part missing, repeated or extra, or a
    // bad value. The ports 0 and 65536 lie just outside 1 to 65535, and the ID "1234567890" has
    // too many digits.
    const std::vector<std::vector<std::string>> malos = {
        {},
        {"-run"},
        {"-autoreconnect", "ID:123456", "-run"},
        {"-connect", "host:5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:5502"},
        {"-autoreconnect", "ID:123456", "-connect", "host:5502", "-run", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:5502", "-run", "-kill"},
        {"-kill", "-kill"},
        {"-kill", "extra"},
        {"-autoreconnect"},
        {"-autoreconnect", "123456", "-connect", "host:5502", "-run"},
        {"-autoreconnect", "ID:12a456", "-connect", "host:5502", "-run"},
        {"-autoreconnect", "ID:", "-connect", "host:5502", "-run"},
        {"-autoreconnect", "ID:1234567890", "-connect", "host:5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", ":5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:0", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:65536", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:55x2", "-run"},
        // x11vnc reads ',' and '+' in its connect string as separators, and a blank or a
        // quote has no place in a host name.
        {"-autoreconnect", "ID:123456", "-connect", "evil,other:5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "a+b:5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "a b:5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "\"host\":5502", "-run"},
        {"-autoreconnect", "ID:123456", "-connect", "host:5502", "-run", "-shared"},
    };
    for (const auto &args : malos) {
        std::string texto;
        for (const auto &a : args)
            texto += a + " ";
        // The joined arguments name the failing entry.
        EXPECT_THROW(ParseCommandLine(args), UsageError) << texto;
    }
}

TEST(WinVncX11vnc, ConnectsOutUnderTheIdListensNowhereAndTakesThePasswordFile)
{
    Command command;
    command.id = "ID:123456";
    command.host = "127.0.0.1";
    command.port = 5502;
    // In the connect argument '+' divides the ID from the host, which is why the parser refuses a
    // host that contains one.
    const std::vector<std::string> common = {
        "x11vnc",     "-connect_or_exit", "repeater=ID:123456+127.0.0.1:5502",
        "-localhost", "-rfbport",         "0"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = common;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // Exactly one of -nopw and -rfbauth follows the common part, and an empty path selects -nopw.
    EXPECT_EQ(X11vncArguments(command, ""), with({"-nopw"}));
    EXPECT_EQ(X11vncArguments(command, "/opt/lantivo/winvnc.passwd"),
              with({"-rfbauth", "/opt/lantivo/winvnc.passwd"}));
}

TEST(WinVncX11vnc, RestartBackOffIsShortAndBounded)
{
    using std::chrono::milliseconds;
    // The delay is 500 ms doubled for each quick end: 3 gives 4000 and 4 gives 8000, while 5 would
    // give 16000 and is held at 10000. A count of 50 must not overflow on the way to that limit,
    // and -1 counts as 0.
    const std::pair<int, milliseconds> casos[] = {
        {0, milliseconds(500)},    {1, milliseconds(1000)}, {2, milliseconds(2000)},
        {3, milliseconds(4000)},   {4, milliseconds(8000)}, {5, milliseconds(10000)},
        {50, milliseconds(10000)}, {-1, milliseconds(500)},
    };
    for (const auto &[quick, delay] : casos)
        EXPECT_EQ(RestartDelay(quick), delay) << quick;
}

TEST(WinVncPidFile, RecordsRoundTripAndDamagedOnesAreRefused)
{
    const PidRecord record{4321, 987654321ULL};
    const auto back = ParsePidRecord(FormatPidRecord(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 4321);
    EXPECT_EQ(back->startTime, 987654321ULL);

    // Both fields must be whole numbers with nothing after them. Pids of 1 and below are refused
    // because kill() treats 0 and negative values as groups of processes, and 1 is init. The last
    // two entries overflow a 32-bit pid and a 64-bit start time.
    for (const char *malo : {"", "\n", "4321", "4321 x", "x 4321", "-5 10", "1 10", "0 10",
                             "4321 10 extra", "99999999999 1", "4321 99999999999999999999"})
        EXPECT_FALSE(ParsePidRecord(malo)) << '"' << malo << '"';
}

TEST(WinVncPidFile, OnlyALiveWinvncStartedAtTheRecordedTimeCounts)
{
    // A live process that is not winvnc, with its true start time: -kill must leave it alone.
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::usleep(100000);
    // The pause above gives the child time to become sleep; until then it is still a copy of this
    // test program.
    const auto start = ProcessStartTime(sleeper);
    ASSERT_TRUE(start);
    // Pid and start time are both right here, so only the program can make the answer false.
    EXPECT_FALSE(IsRunningWinVnc({sleeper, *start}));

    // This test program under another start time is not it either, nor is a process gone.
    const auto own = ProcessStartTime(::getpid());
    ASSERT_TRUE(own);
    EXPECT_FALSE(IsRunningWinVnc({::getpid(), *own + 1}));

    ::kill(sleeper, SIGKILL);
    // Not yet reaped: a zombie is gone.
    ::usleep(100000);
    // The pid is still taken until waitpid collects the child, so the process's state, not the
    // mere presence of its entry, must decide.
    EXPECT_FALSE(ProcessStartTime(sleeper));
    ::waitpid(sleeper, nullptr, 0);
    // Now the entry itself is gone, and the answer has to be the same.
    EXPECT_FALSE(ProcessStartTime(sleeper));
}
