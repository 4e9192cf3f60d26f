// The upload queue across a hard kill of the program. A child process (this test program, run
// again for FtpKillChild only) sends the queue file's recordings as the main window does: it
// starts a run with the queue's lines and removes an entry from the queue file when the run
// reports it sent. The parent kills the child with SIGKILL at chosen moments of its run, checks
// what the queue file and the server hold after each kill, and then lets a child run to the end.
#include "FtpQueue.h"
#include "ServiceSupport.h"
#include "UploadTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

using namespace uploadtest;

namespace
{

const char *const kChildEnv = "QV_FTP_KILL_CHILD"; // the run's folder
const char *const kRutaEnv = "QV_FTP_KILL_RUTA";   // the remote base folder

// One line on stdout for the parent, sent at once.
void Mark(const char *what, const QString &arg = QString())
{
    std::fprintf(stdout, "@@%s %s\n", what, arg.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Whether strace can trace a program here (a container may forbid tracing).
bool CanTrace()
{
    QProcess p;
    p.start(QStringLiteral("strace"), {"-qq", "-o", "/dev/null", "true"});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

TEST(FtpKillChild, SendsTheQueueFile)
{
    const QString dir = Env(kChildEnv);
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of FtpUploadKillTest";
    VmkSetLogRootForTests(dir); // the run's log lines stay with the parent's files

    TFtpQueue queue(dir + QLatin1Char('/') + QLatin1String(TFtpQueue::kFileName));
    queue.Load();
    TFtpUploadSettings s;
    s.Server = QStringLiteral("127.0.0.1");
    s.Puerto = Env("QV_FTPFAULT_PORT").toInt();
    s.Usuario = QStringLiteral("lento");
    s.Pass = QStringLiteral("clave");
    s.Ruta = Env(kRutaEnv);

    // What the main window does with a run's reports.
    TFtpUploader up;
    QObject context;
    const auto remove = [&](const QString &path, quint64 generation) {
        Mark("sent", path);
        if (generation != up.Generation())
            return;
        const int index = int(queue.Items().indexOf(path));
        if (index >= 0)
            queue.RemoveAt(index);
        Mark("saved", path);
    };
    QObject::connect(&up, &TFtpUploader::Sent, &context, remove);
    QObject::connect(&up, &TFtpUploader::Dropped, &context, remove);
    QObject::connect(&up, &TFtpUploader::WorkBegin, &context,
                     [](qint64 n) { Mark("begin", QString::number(n)); });

    Mark("ready");
    const RunResult r = RunUpload(up, s, queue.Items(), 60000);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.failed.isEmpty()) << r.failed.join('\n').toStdString();
    EXPECT_TRUE(queue.IsEmpty());
}

namespace
{

// The moment of a child's run at which it is killed: the `nth` occurrence of `event` in that
// run, then `delayUs` more.
enum class Event {
    Ready,   // the queue file is read, the run is about to start
    MidFile, // the server holds a third of a file of 100 kB or more
    Sent,    // the server has confirmed a file; the queue file is rewritten next
    Rename,  // the rewritten queue file is about to replace the old one
    Saved,   // the queue file no longer holds the confirmed file
    Never,   // the child runs to its end
};

struct Kill {
    const char *name;
    Event event;
    int nth;
    int delayUs;
};

struct ChildRun {
    bool reached = false; // the kill's moment came
    bool crashed = false; // ended by the kill
    int exitCode = -1;
    QStringList sent;  // confirmed by the server
    QStringList saved; // gone from the queue file
    QString output;
};

class FtpUploadKillTest : public ::testing::Test
{
protected:
    QString QueuePath() const { return m_run.path() + "/" + TFtpQueue::kFileName; }

    // The queue file's lines, read as they are: what a kill left is for the next child's start.
    QStringList ReadQueue() const { return TFtpQueue::ParseLines(ReadAll(QueuePath())); }

    // Runs a child over the queue file, which holds `queue`, and kills it at `kill`'s moment.
    ChildRun RunChild(const Kill &kill, const QString &ruta, const QStringList &queue)
    {
        ChildRun run;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildEnv, m_run.path());
        env.insert(kRutaEnv, ruta);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        QString program = QCoreApplication::applicationFilePath();
        QStringList args = {QStringLiteral("--gtest_filter=FtpKillChild.*")};
        if (kill.event == Event::Rename) {
            // The kill comes from the tracer as the program enters the rename that puts the
            // new queue file in place, which then never happens.
            args = QStringList{"-f",
                               "-qq",
                               "-o",
                               "/dev/null",
                               "-e",
                               "trace=rename,renameat,renameat2",
                               "-e",
                               QStringLiteral(
                                   "inject=rename,renameat,renameat2:error=EIO:signal=KILL:when=%1")
                                   .arg(kill.nth),
                               "--",
                               program} +
                   args;
            program = QStringLiteral("strace");
        }
        child.start(program, args);
        if (!child.waitForStarted(10000))
            return run;

        int bigFiles = 0;
        QString watched; // the file in flight, on the server, while it is a moment to wait for
        qint64 third = 0;
        // Reads one line of the child; true when it is the kill's moment.
        const auto moment = [&](const QByteArray &raw) {
            run.output += QString::fromLocal8Bit(raw);
            const QString line = QString::fromLocal8Bit(raw).trimmed();
            if (!line.startsWith(QLatin1String("@@")))
                return false;
            const QString what = line.section(QLatin1Char(' '), 0, 0).mid(2);
            const QString arg = line.section(QLatin1Char(' '), 1);
            Event seen = Event::Never;
            int count = 0;
            if (what == QLatin1String("ready")) {
                seen = Event::Ready;
                count = 1;
            } else if (what == QLatin1String("begin")) {
                // The run sends its queue in order: the file in flight follows those sent.
                const qint64 size = arg.toLongLong();
                if (size >= 100000 && ++bigFiles == kill.nth && kill.event == Event::MidFile &&
                    run.sent.size() < queue.size()) {
                    // The file grows under its temporary name until it is whole.
                    const QFileInfo remote(m_remoteOf.at(queue.at(run.sent.size())));
                    watched =
                        remote.path() + QLatin1Char('/') + NombreTemporalFTP(remote.fileName());
                    third = size / 3;
                }
            } else if (what == QLatin1String("sent")) {
                run.sent << arg;
                seen = Event::Sent;
                count = int(run.sent.size());
                watched.clear();
            } else if (what == QLatin1String("saved")) {
                run.saved << arg;
                seen = Event::Saved;
                count = int(run.saved.size());
            }
            return seen != Event::Never && seen == kill.event && count == kill.nth;
        };
        const auto killNow = [&] {
            if (run.reached)
                return;
            if (kill.delayUs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(kill.delayUs));
            ::kill(pid_t(child.processId()), SIGKILL);
            run.reached = true;
        };
        while (child.state() == QProcess::Running) {
            if (!watched.isEmpty() && QFileInfo(watched).size() >= third) {
                watched.clear();
                killNow();
            }
            if (!child.canReadLine() && !child.waitForReadyRead(watched.isEmpty() ? 30000 : 1) &&
                watched.isEmpty())
                break;
            while (child.canReadLine())
                if (moment(child.readLine()))
                    killNow();
        }
        child.waitForFinished(60000);
        // What the child said up to its end.
        while (child.canReadLine())
            moment(child.readLine());
        run.output += QString::fromLocal8Bit(child.readAll());
        run.crashed = child.exitStatus() == QProcess::CrashExit;
        run.exitCode = child.exitCode();
        if (kill.event == Event::Rename)
            run.reached =
                run.crashed && run.sent.size() == kill.nth && run.saved.size() == kill.nth - 1;
        return run;
    }

    std::map<QString, QString> m_remoteOf; // local path -> its path on the server
    QTemporaryDir m_run;
};

} // namespace

TEST_F(FtpUploadKillTest, EveryFileArrivesOnceAndWholeAcrossKills)
{
    Server srv = FaultServer("kill", "lento"); // takes uploads at 1 MB/s
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    ASSERT_TRUE(m_run.isValid());
    const QString ruta = srv.folder + QLatin1Char('/');
    const QString remoteBase = srv.home + QLatin1Char('/') + srv.folder + QLatin1Char('/');

    // Long files that take a while on the slow server, between small ones and an empty one.
    struct File {
        const char *name;
        qsizetype size;
    };
    const File files[] = {
        {"XEW_20240513_140000.mp3", 450000}, {"XEW_20240513_141500.mp3", 2000},
        {"XEB_20240513_140000.mp3", 350000}, {"XEB_20240513_141500.mp3", 0},
        {"XEW_20240513_143000.mp3", 300000}, {"XEW_20240513_144500.mp3", 3000},
        {"XEB_20240513_143000.mp3", 300000}, {"XEB_20240513_144500.mp3", 1000},
        {"XEW_20240513_150000.mp3", 250000}, {"XEW_20240513_151500.mp3", 500},
    };
    QStringList all;
    std::map<QString, QString> &remoteOf = m_remoteOf;
    quint32 seed = 1;
    for (const File &f : files) {
        const QString path = m_run.path() + "/rec/" + f.name;
        ASSERT_TRUE(WriteAll(path, RandomBytes(f.size, seed++)));
        all << path;
        remoteOf[path] = remoteBase + QString::fromLatin1(f.name).section('_', 0, 0) + "/" + f.name;
    }
    {
        TFtpQueue q(QueuePath());
        for (const QString &path : all)
            q.Append(path);
    }

    const Kill kills[] = {
        {"before the first file", Event::Ready, 1, 0},
        {"mid-transfer", Event::MidFile, 1, 0},
        {"as the server confirms a file", Event::Sent, 1, 0},
        {"mid-transfer of the run's second long file", Event::MidFile, 2, 0},
        {"shortly after the server confirms a file", Event::Sent, 1, 150},
        {"as the new queue file is put in place", Event::Rename, 1, 0},
        {"right after the queue file's rewrite", Event::Saved, 1, 0},
        {"as the server confirms the run's second file", Event::Sent, 2, 0},
        {"while logging in", Event::Ready, 1, 20000},
        {"soon after a rewrite", Event::Saved, 1, 1000},
    };

    QStringList before = ReadQueue();
    ASSERT_EQ(before, all);
    const bool canTrace = CanTrace();
    for (const Kill &k : kills) {
        SCOPED_TRACE(k.name);
        if (k.event == Event::Rename && !canTrace) {
            std::printf("strace cannot trace here: no kill %s\n", k.name);
            continue;
        }
        const ChildRun run = RunChild(k, ruta, before);
        ASSERT_TRUE(run.reached) << "the child ended before its moment:\n"
                                 << run.output.toStdString();
        ASSERT_TRUE(run.crashed) << run.output.toStdString();
        if (k.event == Event::Rename) {
            EXPECT_EQ(QDir(m_run.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
                << "the new queue file waits beside the old one";
        }

        // The queue is what it was less some of its head: nothing lost, nothing reordered.
        const QStringList after = ReadQueue();
        ASSERT_LE(after.size(), before.size());
        const qsizetype gone = before.size() - after.size();
        ASSERT_EQ(after, before.mid(gone)) << "before:\n"
                                           << before.join('\n').toStdString() << "\nafter:\n"
                                           << after.join('\n').toStdString();
        // Only files the server confirmed have left it, and each of them is there whole; a
        // confirmed file still queued can only be the one that was in flight.
        for (const QString &path : before.mid(0, gone)) {
            EXPECT_TRUE(run.sent.contains(path)) << path.toStdString();
            EXPECT_EQ(ReadAll(remoteOf[path]), ReadAll(path)) << path.toStdString();
        }
        for (const QString &path : run.saved)
            EXPECT_FALSE(after.contains(path)) << path.toStdString();
        for (const QString &path : run.sent)
            EXPECT_TRUE(!after.contains(path) || after.front() == path) << path.toStdString();
        // Files behind the one in flight have not been started. The upload goes on with the
        // next file while the queue file drops the one just confirmed, so when the head is a
        // confirmed file, the entry after it may have begun too.
        const qsizetype inFlight = !after.isEmpty() && run.sent.contains(after.front()) ? 2 : 1;
        for (const QString &path : after.mid(inFlight))
            EXPECT_FALSE(QFileInfo::exists(remoteOf[path])) << path.toStdString();
        before = after;
    }
    ASSERT_FALSE(before.isEmpty()) << "the kills should leave some of the queue to the end";

    // Runs to the end send the rest.
    for (int i = 0; i < 3 && !before.isEmpty(); ++i) {
        const ChildRun run = RunChild({"to the end", Event::Never, 0, 0}, ruta, before);
        EXPECT_FALSE(run.crashed);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        before = ReadQueue();
    }
    EXPECT_TRUE(before.isEmpty()) << before.join('\n').toStdString();
    EXPECT_EQ(ReadAll(QueuePath()), QByteArray());

    // Every file exactly once on the server, byte for byte, and nothing else there: the
    // temporaries the kills left were sent over and renamed by the runs that followed.
    std::set<QString> expected, found;
    for (const QString &path : all) {
        expected.insert(remoteOf[path]);
        EXPECT_EQ(ReadAll(remoteOf[path]), ReadAll(path)) << path.toStdString();
    }
    QDirIterator it(remoteBase, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(it.next());
    EXPECT_EQ(found, expected);
    // What the kill in the rewrite left beside the queue file is gone.
    EXPECT_EQ(QDir(m_run.path()).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
              TFtpQueue::kFileName);
}
