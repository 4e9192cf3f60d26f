// Main-thread dispatch: direct calls on the main thread, blocking hand-over from workers, and
// no hang once the main loop has ended.
#include "VmkMainThread.h"

#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Runs an event loop on the main thread until every worker has finished.
void ServeUntilJoined(std::vector<std::thread> &workers, std::atomic<int> &finished) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished.load() == int(workers.size()))
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    for (std::thread &t : workers)
        t.join();
}

QString ReadLogs(const QString &root) {
    QString all;
    QDirIterator it(root, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(f.readAll());
    }
    return all;
}

} // namespace

TEST(RunInMainThread, OnTheMainThreadRunsBeforeReturningWithoutQueuing) {
    ASSERT_TRUE(IsMainThread());
    bool ran = false;
    RunInMainThread([&] { ran = true; });
    EXPECT_TRUE(ran); // no event was processed in between
}

TEST(RunInMainThread, WorkersBlockUntilTheMainThreadHasRunTheirWork) {
    constexpr int kWorkers = 4;
    constexpr int kCalls = 200;
    const std::thread::id mainId = std::this_thread::get_id();
    int counter = 0; // touched on the main thread only
    std::atomic<int> offMain{0};
    std::atomic<int> notSeen{0};
    std::atomic<int> finished{0};
    std::atomic<bool> workerSawMainThread{false};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            if (IsMainThread())
                workerSawMainThread = true;
            for (int i = 0; i < kCalls; ++i) {
                int seen = -1;
                RunInMainThread([&] {
                    if (std::this_thread::get_id() != mainId)
                        ++offMain;
                    seen = ++counter;
                });
                // The work has run by the time the call returns.
                if (seen <= 0)
                    ++notSeen;
            }
            ++finished;
        });
    }
    ServeUntilJoined(workers, finished);

    EXPECT_FALSE(workerSawMainThread.load());
    EXPECT_EQ(counter, kWorkers * kCalls);
    EXPECT_EQ(offMain.load(), 0);
    EXPECT_EQ(notSeen.load(), 0);
}

TEST(RunInMainThread, AnExceptionOfTheWorkReachesTheCallingWorker) {
    std::atomic<int> finished{0};
    std::string caught;
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        try {
            RunInMainThread([] { throw std::runtime_error("sin dispositivo"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        ++finished;
    });
    ServeUntilJoined(workers, finished);
    EXPECT_EQ(caught, "sin dispositivo");
}

class RunInMainThreadAfterLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_logRoot.isValid());
        VmkSetLogRootForTests(m_logRoot.path());
    }
    void TearDown() override {
        // Serving events again re-opens dispatch for the tests that follow.
        QCoreApplication::processEvents();
        VmkSetLogRootForTests(QString());
    }
    QTemporaryDir m_logRoot;
};

TEST_F(RunInMainThreadAfterLoop, CallsAreDroppedAndLoggedInsteadOfHanging) {
    // Run and end the application's main loop.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    // The main thread now waits for the worker without serving events, as a shutdown does.
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        RunInMainThread([&] { ran = true; });
        returned = true;
    });
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(ran.load());

    // Work on the main thread itself still runs.
    bool direct = false;
    RunInMainThread([&] { direct = true; });
    EXPECT_TRUE(direct);

    EXPECT_TRUE(
        ReadLogs(m_logRoot.path()).contains(QStringLiteral("RunInMainThread: llamada descartada")));

    // A dropped call never runs later, and once events are served again dispatch works.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
    std::atomic<int> finished{0};
    std::atomic<bool> ranAgain{false};
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        RunInMainThread([&] { ranAgain = true; });
        ++finished;
    });
    ServeUntilJoined(workers, finished);
    EXPECT_TRUE(ranAgain.load());
}

TEST_F(RunInMainThreadAfterLoop, AWaitingWorkerIsReleasedWhenTheLoopEnds) {
    // The worker's call is queued while the main thread runs its loop but is kept busy; the
    // loop then ends before the queue is served, and the main thread joins the worker.
    std::atomic<bool> ran{false};
    std::atomic<bool> started{false};
    std::thread worker;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        worker = std::thread([&] {
            started = true;
            RunInMainThread([&] { ran = true; });
        });
        while (!started.load())
            std::this_thread::yield();
        // Give the worker a moment to queue its call; either way it must not hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QCoreApplication::exit(0);
    });
    // exit() stops the loop before it serves the worker's call, which was queued behind it.
    QCoreApplication::exec();
    worker.join();
    EXPECT_FALSE(ran.load());
}
