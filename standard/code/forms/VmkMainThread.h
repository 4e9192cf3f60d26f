// Main-thread dispatch: work that touches windows runs on the main thread, whichever thread
// asks for it.
#pragma once

#include <functional>

// True on the thread that created the application object (before one exists: the thread that
// started the program). May be called from any thread.
bool IsMainThread();

// Runs fn on the main thread and returns when it has run. On the main thread fn is called at
// once, without queuing. On any other thread fn is queued to the main thread's event loop and
// the caller blocks until it has run; an exception thrown by fn is rethrown to the caller.
//
// When the main thread can no longer run queued work - there is no application object, it is
// being destroyed, or its event loop (QCoreApplication::exec) has returned - a call from
// another thread does not wait: fn is dropped, one line goes to the log, and the call
// returns normally. This keeps a worker that reports to the main thread from hanging while the
// main thread waits for that worker during shutdown. A call already queued when the loop ends
// is dropped the same way unless the main thread has begun running it. Once the main thread
// processes events again (a later loop), queued calls run as before.
//
// The caller must not hold anything the main thread waits for while fn is pending.
// May be called from any thread.
void RunInMainThread(const std::function<void()> &fn);
