// Main-thread dispatch through the application object's event queue, with a wait that gives up
// once the main thread stops serving that queue.
#include "VmkMainThread.h"

#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The thread that runs static initialisation is the program's main thread; the application's
// constructor confirms it when the application object is made.
std::atomic<std::thread::id> g_mainThread{std::this_thread::get_id()};

// Guards g_app and the state of every pending call; waiting workers sleep on g_changed.
std::mutex g_mutex;
std::condition_variable g_changed;

// The application object while it can take queued calls (guarded by g_mutex), and whether its
// event loop has returned. Written on the main thread, read by waiting workers.
QCoreApplication *g_app = nullptr;
std::atomic<bool> g_loopEnded{false};

enum class CallState { Pending, Running, Done, Dropped };

struct PendingCall {
    CallState state = CallState::Pending;      // guarded by g_mutex
    const std::function<void()> *fn = nullptr; // valid while the caller waits
    std::exception_ptr error;                  // guarded by g_mutex
};

void NotifyWaiters() {
    { std::lock_guard<std::mutex> lock(g_mutex); }
    g_changed.notify_all();
}

// Called from the application's destructor, before the object goes away.
void OnAppGone() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_app = nullptr;
    }
    g_changed.notify_all();
}

void OnLoopEnded() {
    g_loopEnded = true;
    NotifyWaiters();
    // Delivered only if the main thread serves events again (a nested or later loop): then
    // queued calls can run once more.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { g_loopEnded = false; }, Qt::QueuedConnection);
    }
}

// Runs in the application's constructor, on the main thread.
void HookApplication() {
    g_mainThread = std::this_thread::get_id();
    g_loopEnded = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_app = QCoreApplication::instance();
    }
    qAddPostRoutine(OnAppGone);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     QCoreApplication::instance(), OnLoopEnded, Qt::DirectConnection);
}

// Call with g_mutex held.
bool MainLoopUnavailable() {
    return g_app == nullptr || g_loopEnded;
}

void LogDroppedCall() {
    Log(QStringLiteral("RunInMainThread: llamada descartada, el programa ya no atiende su ciclo "
                       "de mensajes"));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(HookApplication)

bool IsMainThread() {
    return std::this_thread::get_id() == g_mainThread.load();
}

void RunInMainThread(const std::function<void()> &fn) {
    if (!fn)
        return;
    if (IsMainThread()) {
        fn();
        return;
    }

    auto call = std::make_shared<PendingCall>();
    call->fn = &fn;
    std::unique_lock<std::mutex> lock(g_mutex);
    if (MainLoopUnavailable()) {
        lock.unlock();
        LogDroppedCall();
        return;
    }
    // Posted under g_mutex so that the application object cannot go away in between; the
    // delivery of posted events does not hold Qt's queue lock, so this takes no lock order.
    QMetaObject::invokeMethod(
        g_app,
        [call] {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (call->state != CallState::Pending)
                    return; // its caller gave up and has returned
                call->state = CallState::Running;
            }
            std::exception_ptr error;
            try {
                (*call->fn)();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                call->error = error;
                call->state = CallState::Done;
            }
            g_changed.notify_all();
        },
        Qt::QueuedConnection);

    while (call->state != CallState::Done) {
        // A call the main thread has begun is always waited for: fn refers to our caller.
        if (call->state == CallState::Pending && MainLoopUnavailable()) {
            call->state = CallState::Dropped;
            lock.unlock();
            LogDroppedCall();
            return;
        }
        // Every change wakes the waiters; the timeout is only a backstop.
        g_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (call->error)
        std::rethrow_exception(call->error);
}
