// The audio layer's one connection to the PulseAudio server (also PipeWire's
// pulse server), on libpulse's threaded main loop. Device lists, record and
// playback streams are made through it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>
#include <vector>

namespace audiolayer {

struct PulseDevice {
    std::string name;        // PulseAudio name (stable across restarts)
    std::string description; // for the user
    bool monitor = false;    // a sink's monitor source
    std::vector<std::string> ports; // port descriptions, in the server's order
};

class PulseContext {
public:
    static PulseContext &instance();

    // Connects when not connected yet (a failed attempt is retried at most
    // once a second). False when no server answers.
    bool ensureConnected();
    bool connected();

    // Fresh lists of sinks and sources, and the server's default names.
    bool listDevices(std::vector<PulseDevice> &sinks, std::vector<PulseDevice> &sources,
                     std::string &defaultSink, std::string &defaultSource);

    // The PulseAudio lock: every pa_stream call outside the main loop's own
    // callbacks is made with it held.
    void lock();
    void unlock();
    pa_context *context() { return m_ctx; }
    pa_threaded_mainloop *mainloop() { return m_ml; }

    // Waits (lock held) until `done` returns true or timeoutMs passes; the
    // main loop keeps running meanwhile.
    bool waitFor(const std::function<bool()> &done, int timeoutMs);

private:
    PulseContext() = default;
    bool connectLocked();
    void disconnectLocked();

    pa_threaded_mainloop *m_ml = nullptr;
    pa_context *m_ctx = nullptr;
    long long m_lastAttemptMs = -100000;
};

// Waits up to timeoutMs for an operation to finish (lock held).
bool waitOperation(pa_operation *op, int timeoutMs);

} // namespace audiolayer
