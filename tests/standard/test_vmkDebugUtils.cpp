// The diagnostics log: line format and nesting, daily files, threads, SQL dumps, debug mode.
#include "VmkClock.h"
#include "ZConnection.h"
#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Month, day, hour, minute and second are all single digits and the milliseconds are 10, so
// missing zero padding shows: the stamp must read 07:08:09.010, and the SQL dump name must contain
// 20090305070809010.
const QDateTime kMoment(QDate(2009, 3, 5), QTime(7, 8, 9, 10));
const QString kStamp = QStringLiteral("2009/03/05 - 07:08:09.010: ");

// Splits at CRLF, so a file with bare LF endings comes back as one long element and fails the
// comparisons. A file that can't be opened gives the same empty list as an empty file.
QStringList ReadLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    // The terminator of the last line leaves an empty element behind: "a\r\n" splits into "a" and
    // "". One element is dropped, so a blank line written at the end would still show.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Gives every test an empty log root of its own, a stopped clock and debug mode off. These are set
// through free functions and would outlast the test, so TearDown puts them back.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Read before the mode is forced off, because TearDown restores this value.
        m_savedDebug = IsDebugMode();
        SetDebugMode(false);
        VmkSetLogRootForTests(m_dir.path());
        SetClock(kMoment);
        // Start every test at level 0, whatever ran before.
        const QString scratch = m_dir.filePath(QStringLiteral("scratch.log"));
        // Each LogExit lowers the level by one, which brings it down to 0. The second argument
        // must stay false: debug mode is off here, so a debug-only exit would leave the level
        // alone and the loop would not end. The lines go to the scratch file so that the daily log
        // doesn't exist yet when a test begins.
        while (GetLogIndent() > 0)
            LogExit(QString(), false, scratch);
        QFile::remove(scratch);
    }
    void TearDown() override {
        // An empty function brings the real clock back, which the Clock test at the end checks.
        VmkSetClockForTests({});
        VmkSetLogRootForTests(QString());
        SetDebugMode(m_savedDebug);
    }
    void SetClock(const QDateTime &moment) {
        // The moment is captured by value because the clock function outlives this call, and
        // callers pass temporaries.
        VmkSetClockForTests([moment] { return moment; });
    }
    // The part before the date follows the name of the running program, as the qv_child test below
    // shows, so these expectations hold in a program called test_standard. With "2009/03" and
    // "20090305" the path ends in LOGS/2009/03/test_standard_20090305.log.
    QString DailyLog(const char *yearMonth, const char *date) const {
        return m_dir.filePath(QStringLiteral("LOGS/%1/test_standard_%2.log")
                                  .arg(QLatin1String(yearMonth), QLatin1String(date)));
    }

    QTemporaryDir m_dir;
    bool m_savedDebug = false;
};

} // namespace

TEST_F(LogTest, LinesCarryTimeStampAndNestingLevel) {
    Log(QStringLiteral("a"));
    LogEnter(QStringLiteral("b"));
    Log(QStringLiteral("c"));
    Log(QStringLiteral("d"), 0); // level of this line alone
    LogEnter(QStringLiteral("e"));
    // The explicit level replaces the current one, which is 2 here: at three blanks a level, "f"
    // gets nine instead of six.
    Log(QStringLiteral("f"), 3);
    // The level goes down before the line is written, so the closing arrow stands under its
    // opening one: both "e" lines have three blanks.
    LogExit(QStringLiteral("e"));
    LogExit(QStringLiteral("b"));
    LogExit(QStringLiteral("extra")); // at level 0: no indentation, level stays 0
    Log(QStringLiteral("g"), -1, false);
    // From level 0 the line is raised to 2 and gets six blanks, then the level drops to 1, which
    // is why "i" has three.
    Log(QStringLiteral("h"), -1, true, false, QString(), 2, -1); // raised before, lowered after
    Log(QStringLiteral("i"));
    // The change of -1 comes before the write, so the level is back at 0 and the line has no
    // blanks. The text checks that percent signs, quotes and a backslash followed by n go out
    // unchanged, and that ñ is stored as UTF-8.
    Log(QStringLiteral("ñ 100% \"raw\" \\n"), -1, false, false, QString(), -1, 0);

    const QStringList expected = {
        kStamp + "a",
        kStamp + "--> b",
        kStamp + "   c",
        kStamp + "d",
        kStamp + "   --> e",
        kStamp + "         f",
        kStamp + "   <-- e",
        kStamp + "<-- b",
        kStamp + "<-- extra",
        "g",
        kStamp + "      h",
        kStamp + "   i",
        QString::fromUtf8("ñ 100% \"raw\" \\n"),
    };
    EXPECT_EQ(ReadLines(DailyLog("2009/03", "20090305")), expected);
    EXPECT_EQ(GetLogIndent(), 0);
}

TEST_F(LogTest, DebugOnlyLinesAndOwnFileName) {
    LogEnter(QStringLiteral("hidden"), true);
    Log(QStringLiteral("hidden too"), -1, true, true);
    EXPECT_EQ(GetLogIndent(), 0) << "a debug-only line outside debug mode changes nothing";
    // A suppressed line must not touch the disk either, not even to make the folder.
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("LOGS"))));

    SetDebugMode(true);
    LogEnter(QStringLiteral("shown"), true);
    const QString own = m_dir.filePath(QStringLiteral("own.txt"));
    // The nesting level is shared between files: "shown" was opened in the daily log, yet this
    // line in own.txt is indented by three blanks.
    Log(QStringLiteral("elsewhere"), -1, true, true, own);
    LogExit(QStringLiteral("shown"), true);

    // A line sent to a file of its own is not repeated in the daily log.
    EXPECT_EQ(ReadLines(DailyLog("2009/03", "20090305")),
              QStringList({kStamp + "--> shown", kStamp + "<-- shown"}));
    EXPECT_EQ(ReadLines(own), QStringList({kStamp + "   elsewhere"}));
}

// The file has to be chosen from the clock at each write; a path kept from the first line would
// fail here. The moments cross a year, then a month, and the two January days share the folder
// 2009/01 but not a file.
TEST_F(LogTest, FirstLineAfterMidnightGoesToNewFileAndMonthFolder) {
    SetClock(QDateTime(QDate(2008, 12, 31), QTime(23, 59, 59, 999)));
    Log(QStringLiteral("old year"));
    SetClock(QDateTime(QDate(2009, 1, 1), QTime(0, 0, 0, 0)));
    Log(QStringLiteral("new year"));
    SetClock(QDateTime(QDate(2009, 1, 31), QTime(23, 59, 59, 999)));
    Log(QStringLiteral("end of month"));
    SetClock(QDateTime(QDate(2009, 2, 1), QTime(0, 0, 0, 1)));
    Log(QStringLiteral("new month"));

    EXPECT_EQ(ReadLines(DailyLog("2008/12", "20081231")),
              QStringList({"2008/12/31 - 23:59:59.999: old year"}));
    EXPECT_EQ(ReadLines(DailyLog("2009/01", "20090101")),
              QStringList({"2009/01/01 - 00:00:00.000: new year"}));
    EXPECT_EQ(ReadLines(DailyLog("2009/01", "20090131")),
              QStringList({"2009/01/31 - 23:59:59.999: end of month"}));
    EXPECT_EQ(ReadLines(DailyLog("2009/02", "20090201")),
              QStringList({"2009/02/01 - 00:00:00.001: new month"}));
}

TEST_F(LogTest, ThreadsNeverInterleaveOrLoseLines) {
    // Must stay below 10: the pattern reads the thread number as a single digit, which then
    // indexes the counters.
    const int kThreads = 8;
    const int kPairs = 500;
    // The long tail makes a torn or mixed line easy to catch, since the pattern wants exactly 120
    // x's up to the end of the line.
    const QString payload(120, QLatin1Char('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &payload] {
            for (int n = 0; n < kPairs; ++n) {
                const QString msg = QStringLiteral("T%1 %2 ").arg(t).arg(n) + payload;
                LogEnter(msg);
                LogExit(msg);
            }
        });
    // All threads must be joined before the file is read and before the payload they hold by
    // reference goes away.
    for (std::thread &thread : threads)
        thread.join();

    const QStringList lines = ReadLines(DailyLog("2009/03", "20090305"));
    // 8 threads with 500 pairs of lines each make 8000 lines.
    ASSERT_EQ(lines.size(), kThreads * kPairs * 2);
    const QRegularExpression shape(
        QStringLiteral("^2009/03/05 - 07:08:09\\.010: ( *)(-->|<--) T(\\d) (\\d+) x{120}$"));
    // For each thread, the number its next opening and its next closing line must carry.
    std::vector<int> nextEnter(kThreads, 0), nextExit(kThreads, 0);
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = shape.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        // How deep a line is nested depends on how the threads happen to alternate, so the test
        // asks just for a whole number of levels.
        EXPECT_EQ(m.captured(1).size() % 3, 0);
        const int t = m.captured(3).toInt();
        const int n = m.captured(4).toInt();
        std::vector<int> &next = m.captured(2) == QLatin1String("-->") ? nextEnter : nextExit;
        EXPECT_EQ(n, next[t]) << "each thread's lines stay in order";
        // Continues from the number seen, so a single gap is reported once: if 7 is missing, 8
        // fails against 7 and 9 is then expected.
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextEnter[t], kPairs);
        EXPECT_EQ(nextExit[t], kPairs);
    }
    EXPECT_EQ(GetLogIndent(), 0);
}

// Ordinary logging swallows a failure to write, unlike LogSQLError, whose failure is expected to
// throw in a test below.
TEST_F(LogTest, WritingNeverRaisesWhenTheFolderCannotBeMade) {
    // A regular file where the LOGS folder should go.
    QFile blocker(m_dir.filePath(QStringLiteral("LOGS")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_NO_THROW(Log(QStringLiteral("lost")));
    // Same rule for a path given by the caller: its parent folders would lie beneath a regular
    // file, so they can't be made.
    EXPECT_NO_THROW(Log(QStringLiteral("lost"), -1, true, false,
                        m_dir.filePath(QStringLiteral("LOGS/x/y.log"))));
    EXPECT_EQ(QFileInfo(blocker.fileName()).size(), 0);
}

TEST_F(LogTest, SqlErrorDumpHoldsStatementAndException) {
    // The name is kMoment down to the millisecond, without separators.
    const QString path = m_dir.filePath(QStringLiteral("DEBUG/SQLERROR_20090305070809010.err"));
    // The clock stands still, so all three dumps want the same name; the second and third must get
    // _1 and _2 instead of overwriting the first.
    LogSQLError(std::runtime_error("first"), QStringLiteral("SELECT 1"));
    // Further dumps in the same millisecond keep the first and take names of their own.
    LogSQLError(EZSQLException("Table 'x' doesn't exist", 1146, "42S02"),
                QStringLiteral("SELECT * FROM x"));
    LogSQLError(std::runtime_error("third"), QStringLiteral("SELECT 3"));
    EXPECT_EQ(ReadLines(path), QStringList({"SELECT 1", "", "ExceptionClass: std::runtime_error",
                                            "ExceptionMessage: first"}));
    EXPECT_EQ(ReadLines(m_dir.filePath(QStringLiteral("DEBUG/SQLERROR_20090305070809010_1.err"))),
              QStringList({"SELECT * FROM x", "", "ExceptionClass: EZSQLException",
                           "ExceptionMessage: Table 'x' doesn't exist"}));
    // Sorted by name, the plain file comes first because '.' sorts before '_'.
    EXPECT_EQ(QDir(m_dir.filePath(QStringLiteral("DEBUG"))).entryList(QDir::Files, QDir::Name),
              QStringList({"SQLERROR_20090305070809010.err", "SQLERROR_20090305070809010_1.err",
                           "SQLERROR_20090305070809010_2.err"}));
    EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), QStringLiteral("std::runtime_error"));
}

// A dump that can't be stored is reported with ELogFileError, so callers of LogSQLError have to
// expect an exception.
TEST_F(LogTest, SqlErrorDumpFailureReachesTheCaller) {
    QFile blocker(m_dir.filePath(QStringLiteral("DEBUG")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(LogSQLError(std::runtime_error("e"), QStringLiteral("SELECT 1")), ELogFileError);
}

TEST(DebugMode, ParameterForms) {
    // The whole parameter has to be the word, in either case, with at most one leading dash, slash
    // or backslash. It may follow other parameters.
    for (const char *on : {"DEBUG", "debug", "-Debug", "/DEBUG", "\\debug", "/dEbUg"})
        EXPECT_TRUE(DebugModeFromParameters({QStringLiteral("x"), QString::fromUtf8(on)})) << on;
    // Two dashes, an added value, a leading blank or a longer word do not count.
    for (const char *off : {"--debug", "debug=1", "DEBUGX", "-d", " debug", "", "debugger"})
        EXPECT_FALSE(DebugModeFromParameters({QString::fromUtf8(off)})) << off;
    EXPECT_FALSE(DebugModeFromParameters({}));
    EXPECT_FALSE(DebuggerPresent()) << "this suite is not meant to run under a tracer";
}

// Runs only inside the child process started by the test below.
TEST(DebugModeChild, LogsOneLine) {
    // An unset variable counts as empty too, so an ordinary run of the suite skips this test.
    if (qEnvironmentVariableIsEmpty("QV_DEBUG_MODE_CHILD"))
        GTEST_SKIP() << "runs only as the child of DebugMode.CommandLineSwitchesItOn";
    const bool expected = qgetenv("QV_DEBUG_MODE_CHILD") == "on";
    EXPECT_EQ(IsDebugMode(), expected);
    // Marked debug-only, so the line reaches the log in the "on" run and not in the "off" run.
    Log(QStringLiteral("child line"), -1, true, true);
}

TEST(DebugMode, CommandLineSwitchesItOnAndFramesTheRun) {
    // A hard link of this program in a folder of its own: the child writes its log there, under
    // the link's name.
    QTemporaryDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/dbgchildXXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString child = dir.filePath(QStringLiteral("qv_child"));
    // A hard link can fail, for instance on a file system without them, and then a copy serves. A
    // symbolic link would not do, because /proc/self/exe resolves to its target and the child
    // would not see a path of its own.
    if (::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
               QFile::encodeName(child).constData()) != 0) {
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), child));
    }

    auto run = [&](const QString &param, const char *mode) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_DEBUG_MODE_CHILD"), QLatin1String(mode));
        process.setProcessEnvironment(env);
        // The filter matches DebugModeChild but not this test, so the child doesn't start children
        // in turn.
        process.start(child, {QStringLiteral("--gtest_filter=DebugModeChild.*"), param});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
    };

    // Must run first: it leaves no LOGS folder, so the three lines counted later can come from the
    // second run alone.
    run(QStringLiteral("--debug"), "off");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("LOGS"))));

    run(QStringLiteral("-Debug"), "on");
    QStringList lines;
    QDirIterator it(dir.filePath(QStringLiteral("LOGS")), {QStringLiteral("qv_child_*.log")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        lines += ReadLines(it.next());
    // Has to stop the test on a mismatch, since elements 0 to 2 are read below.
    ASSERT_EQ(lines.size(), 3);
    // The child runs on the real clock, so just the shape of the stamp can be checked.
    const QString stamp = QStringLiteral("^\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: ");
    EXPECT_TRUE(QRegularExpression(stamp + QStringLiteral("--> Comienza el programa \\.\\.\\.$"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    // Three blanks show that the line is nested inside the frame of the program's start and end
    // lines.
    EXPECT_TRUE(
        QRegularExpression(stamp + QStringLiteral("   child line$")).match(lines[1]).hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression(stamp + QStringLiteral("<-- Termina el programa\\.$"))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
}

TEST(Clock, TestClockAndRealClock) {
    const QDateTime fake(QDate(2001, 2, 3), QTime(4, 5, 6));
    VmkSetClockForTests([fake] { return fake; });
    EXPECT_EQ(VmkNow(), fake);
    VmkSetClockForTests({});
    // The fake date lies in 2001, so a later year shows that the real clock answers again.
    EXPECT_GT(VmkNow().date().year(), 2001);
}
