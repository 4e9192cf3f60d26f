// The audio layer's connection to the PulseAudio server.
#include "PulseContext.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace audiolayer {

namespace {

// Keeps one PulseAudio context alive on a threaded main loop and fetches device lists over it.
// ensureConnected starts the loop once, then builds a context under the loop's lock; listDevices
// issues queries whose callbacks fill the caller's lists on the loop's own thread. All waiting
// goes through waitFor, which gives the lock up between polls so those callbacks can run.
// Deadlines and the retry gap use a monotonic clock, so changes to the wall clock do not disturb
// them.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

PulseContext &PulseContext::instance()
{
    // Never destroyed: playback and capture threads may still use it while the
    // process exits.
    static PulseContext *p = new PulseContext;
    return *p;
}

void PulseContext::lock()
{
    pa_threaded_mainloop_lock(m_ml);
}

void PulseContext::unlock()
{
    pa_threaded_mainloop_unlock(m_ml);
}

// The caller must hold the lock, and holds it again on return, but state it guards may have
// changed meanwhile. The condition is tested before the deadline, so a timeout of 0 still checks
// once.
bool PulseContext::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    // Polling with the lock released keeps this independent of which
    // callback would have to signal; the waits here are short and rare.
    const long long end = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() >= end)
            return false;
        unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock();
    }
    return true;
}

bool waitOperation(pa_operation *op, int timeoutMs)
{
    if (!op)
        return false;
    bool ok = PulseContext::instance().waitFor(
        [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
    // Cancelling keeps the callback from running later, when the user data it points to, such as
    // the ListState on listDevices' stack, is gone.
    if (!ok)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

bool PulseContext::connected()
{
    if (!m_ml)
        return false;
    lock();
    bool ok = m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
    unlock();
    return ok;
}

void PulseContext::disconnectLocked()
{
    if (m_ctx) {
        // Clearing the pointer after the unref is what makes connected() and ensureConnected() see
        // that there is no context.
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
        m_ctx = nullptr;
    }
}

bool PulseContext::connectLocked()
{
    disconnectLocked();
    m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_ml), "Quorvane");
    if (!m_ctx)
        return false;
    // The flag keeps libpulse from launching a server itself; without a running one the attempt
    // fails.
    if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        disconnectLocked();
        return false;
    }
    // A failed or terminated state ends the wait at once instead of using up the 3 seconds. The
    // result is ignored because the state is checked again below.
    waitFor(
        [this] {
            pa_context_state_t st = pa_context_get_state(m_ctx);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        3000);
    if (pa_context_get_state(m_ctx) != PA_CONTEXT_READY) {
        disconnectLocked();
        return false;
    }
    return true;
}

bool PulseContext::ensureConnected()
{
    static std::mutex startMutex;
    {
        // The loop's own lock cannot guard its creation, so a separate mutex does. A loop that
        // fails to start is freed and reset, and the next call tries afresh.
        std::lock_guard<std::mutex> g(startMutex);
        if (!m_ml) {
            m_ml = pa_threaded_mainloop_new();
            if (!m_ml)
                return false;
            if (pa_threaded_mainloop_start(m_ml) < 0) {
                pa_threaded_mainloop_free(m_ml);
                m_ml = nullptr;
                return false;
            }
        }
    }
    lock();
    bool ok = m_ctx && pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
    if (!ok && nowMs() - m_lastAttemptMs >= 1000) {
        // Stamped before connecting, so the one-second gap counts from the start of an attempt.
        m_lastAttemptMs = nowMs();
        ok = connectLocked();
    }
    unlock();
    return ok;
}

namespace {

struct ListState {
    std::vector<PulseDevice> *sinks;
    std::vector<PulseDevice> *sources;
    std::string *defSink;
    std::string *defSource;
};

void sinkCb(pa_context *, const pa_sink_info *i, int eol, void *u)
{
    // The end of the list, or an error, arrives as a call with eol set and no device.
    if (eol || !i)
        return;
    auto *st = static_cast<ListState *>(u);
    PulseDevice d;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    for (uint32_t k = 0; k < i->n_ports; ++k)
        d.ports.push_back(i->ports[k]->description ? i->ports[k]->description
                                                   : i->ports[k]->name);
    st->sinks->push_back(std::move(d));
}

void sourceCb(pa_context *, const pa_source_info *i, int eol, void *u)
{
    if (eol || !i)
        return;
    auto *st = static_cast<ListState *>(u);
    PulseDevice d;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : d.name;
    d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    for (uint32_t k = 0; k < i->n_ports; ++k)
        d.ports.push_back(i->ports[k]->description ? i->ports[k]->description
                                                   : i->ports[k]->name);
    st->sources->push_back(std::move(d));
}

void serverCb(pa_context *, const pa_server_info *i, void *u)
{
    auto *st = static_cast<ListState *>(u);
    if (!i)
        return;
    *st->defSink = i->default_sink_name ? i->default_sink_name : "";
    *st->defSource = i->default_source_name ? i->default_source_name : "";
}

} // namespace

bool PulseContext::listDevices(std::vector<PulseDevice> &sinks, std::vector<PulseDevice> &sources,
                               std::string &defaultSink, std::string &defaultSource)
{
    if (!ensureConnected())
        return false;
    sinks.clear();
    sources.clear();
    ListState st{&sinks, &sources, &defaultSink, &defaultSource};
    lock();
    // The requests run one after another, and a failure skips the rest. False can therefore leave
    // the lists partly filled, and the wait can reach about 9 seconds.
    bool ok = waitOperation(pa_context_get_sink_info_list(m_ctx, sinkCb, &st), 3000) &&
              waitOperation(pa_context_get_source_info_list(m_ctx, sourceCb, &st), 3000) &&
              waitOperation(pa_context_get_server_info(m_ctx, serverCb, &st), 3000);
    unlock();
    return ok;
}

} // namespace audiolayer
