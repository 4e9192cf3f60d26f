// Capture from PulseAudio sources and the recording thread.
//
// Each recording device at a given format has one PulseAudio record stream
// (a Capture) whose samples go into a ring buffer indexed by absolute frame
// number. Every recording on that device holds its own cursor into the ring,
// so several recordings share one capture, a paused recording keeps its place
// (up to the ring's length) and is handed what arrived meanwhile when it is
// un-paused, and a recording started right after another one stopped on the
// same device (a file rotation) begins with the frame that follows the last
// one the old recording delivered.
//
// A capture runs from the first recording on its device and format until the
// device is freed (BASS_RecordFree) or the capture fails; it is not closed
// when its last recording stops. A new record stream can take the server up
// to two seconds to feed: a sink's monitor (and a null sink in particular)
// renders as far ahead as the sink's latency allows, up to two seconds when
// nothing asks for less, and the smaller latency a new stream asks for takes
// effect only with the sink's next block. What is played meanwhile has gone
// past before the stream exists, so every cold start would cost a logger that
// much audio. On a running capture a start, whether after a rotation, a stop
// of any length or a deck's restart after a failure, begins with the samples
// that arrive right after it.
//
// One recording thread serves every recording: about every period (50 ms by
// default) it hands each playing recording what arrived since its last
// block, first to the recording's un-paused encoders (non-blocking writes
// into the encoder's queue), then to its RECORDPROC. A stop made from another
// thread has the recording thread hand over what arrived up to the stop
// first, so that a recording ends with the sample captured at its stop (a
// rotation cuts at its moment, not up to a period before it).
#include "AudioCore.h"
#include "PulseContext.h"

#include <algorithm>
#include <cstring>

namespace audiolayer
{

namespace
{

constexpr int kRingSeconds = 30;        // what a paused or stalled recording may fall behind
constexpr int kHandoverWindowMs = 3000; // a new recording continues the last one within this
constexpr int kFragmentMs = 20;         // what we ask the server to hand us at a time
constexpr int kMaxBlockMs = 1000;       // the largest block handed to a callback

std::mutex g_capMutex; // guards g_captures
std::vector<std::shared_ptr<Capture>> &captures()
{
    static auto *v = new std::vector<std::shared_ptr<Capture>>;
    return *v;
}

std::mutex g_recMutex; // guards g_recs and g_recThreadStarted
std::condition_variable g_recCv;
std::vector<std::shared_ptr<Recording>> &recordings()
{
    static auto *v = new std::vector<std::shared_ptr<Recording>>;
    return *v;
}
bool g_recThreadStarted = false;
std::atomic<std::thread::id> g_recThreadId;

// Runs on the PulseAudio main loop thread: moves what the server captured into
// the ring.
void captureRead(pa_stream *s, size_t, void *userdata)
{
    auto *cap = static_cast<Capture *>(userdata);
    const size_t frameBytes = size_t(cap->chans) * 2;
    for (;;) {
        const void *data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
            break;
        size_t frames = n / frameBytes;
        {
            std::lock_guard<std::mutex> g(cap->m);
            const int16_t *src = static_cast<const int16_t *>(data);
            for (size_t f = 0; f < frames; ++f) {
                uint64_t slot = (cap->head % cap->capFrames) * cap->chans;
                if (src)
                    std::memcpy(&cap->ring[slot], src + f * cap->chans, frameBytes);
                else // a hole in the stream: silence
                    std::memset(&cap->ring[slot], 0, frameBytes);
                cap->head++;
            }
        }
        pa_stream_drop(s);
    }
    g_recCv.notify_all();
}

// Runs on the PulseAudio main loop thread.
void captureState(pa_stream *s, void *userdata)
{
    auto *cap = static_cast<Capture *>(userdata);
    pa_stream_state_t st = pa_stream_get_state(s);
    {
        std::lock_guard<std::mutex> g(cap->m);
        if (st == PA_STREAM_READY)
            cap->ready = true;
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
            cap->failed = true;
    }
    // A stream killed by the server, or failed with the connection, ends the
    // recordings on it: wake the recording thread so they learn it now.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        g_recCv.notify_all();
}

void destroyCaptureStream(Capture &cap)
{
    PulseContext &pc = PulseContext::instance();
    pc.lock();
    if (cap.stream) {
        pa_stream_set_read_callback(cap.stream, nullptr, nullptr);
        pa_stream_set_state_callback(cap.stream, nullptr, nullptr);
        pa_stream_disconnect(cap.stream);
        pa_stream_unref(cap.stream);
        cap.stream = nullptr;
    }
    pc.unlock();
}

std::shared_ptr<Capture> createCapture(int device, const std::string &source, int rate, int chans,
                                       int &err)
{
    PulseContext &pc = PulseContext::instance();
    if (!pc.ensureConnected()) {
        err = BASS_ERROR_DRIVER;
        return nullptr;
    }
    auto cap = std::make_shared<Capture>();
    cap->device = device;
    cap->source = source;
    cap->rate = rate;
    cap->chans = chans;
    cap->capFrames = uint64_t(rate) * kRingSeconds;
    cap->ring.assign(cap->capFrames * chans, 0);

    pa_sample_spec ss;
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = uint32_t(rate);
    ss.channels = uint8_t(chans);
    if (!pa_sample_spec_valid(&ss)) {
        err = BASS_ERROR_FORMAT;
        return nullptr;
    }
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // The server's default fragment is about two seconds; ask for small ones
    // so that blocks reach the callback at its period.
    attr.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMs * 1000, &ss));

    pc.lock();
    cap->stream = pa_stream_new(pc.context(), "Quorvane recording", &ss, nullptr);
    if (!cap->stream) {
        pc.unlock();
        err = BASS_ERROR_MEM;
        return nullptr;
    }
    pa_stream_set_read_callback(cap->stream, captureRead, cap.get());
    pa_stream_set_state_callback(cap->stream, captureState, cap.get());
    int r =
        pa_stream_connect_record(cap->stream, source.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
    bool ok = r >= 0 && pc.waitFor(
                            [&] {
                                std::lock_guard<std::mutex> g(cap->m);
                                return cap->ready || cap->failed;
                            },
                            3000);
    pc.unlock();
    bool ready;
    {
        std::lock_guard<std::mutex> g(cap->m);
        ready = ok && cap->ready && !cap->failed;
    }
    if (!ready) {
        destroyCaptureStream(*cap);
        err = BASS_ERROR_DEVICE;
        return nullptr;
    }
    return cap;
}

// Ends a recording whose capture failed (the server went away or killed its
// stream): it reports stopped, its END syncs fire and its encoders' input is
// closed so that their programs finish their files. The handle stays valid
// until the owner stops or frees it. Caller holds rec.m; runs on the
// recording thread.
void endRecordingLocked(Recording &rec)
{
    rec.state = BASS_ACTIVE_STOPPED;
    detachEncodersLocked(rec);
    postSyncsLocked(rec, BASS_SYNC_END, 0);
}

// Runs on the recording thread: hands one recording what arrived for it.
void serviceRecording(const std::shared_ptr<Recording> &rec, Clock::time_point now,
                      std::vector<int16_t> &buf)
{
    std::unique_lock<std::mutex> lk(rec->m);
    if (rec->freed || rec->state == BASS_ACTIVE_STOPPED)
        return;
    auto cap = rec->cap;
    bool capGone;
    {
        // A failed capture gets no more data: a playing recording is handed
        // what is left of it first, then ends; a paused one ends at once.
        std::lock_guard<std::mutex> g(cap->m);
        capGone = cap->failed && (rec->state != BASS_ACTIVE_PLAYING || cap->head <= rec->cursor);
    }
    if (capGone) {
        endRecordingLocked(*rec);
        return;
    }
    const bool flushing = rec->flushWanted;
    if (rec->state != BASS_ACTIVE_PLAYING || (now < rec->nextDue && !flushing))
        return;
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> g(cap->m);
        if (cap->head > rec->cursor + cap->capFrames) {
            // Fell behind by more than the ring holds (paused too long).
            uint64_t newCursor = cap->head - cap->capFrames;
            rec->lost += newCursor - rec->cursor;
            rec->cursor = newCursor;
        }
        n = std::min<uint64_t>(cap->head - rec->cursor, uint64_t(rec->rate) * kMaxBlockMs / 1000);
        if (n == 0) {
            if (flushing) {
                rec->flushWanted = false;
                rec->cv.notify_all();
            }
            return;
        }
        buf.resize(n * cap->chans);
        for (uint64_t f = 0; f < n; ++f) {
            uint64_t slot = ((rec->cursor + f) % cap->capFrames) * cap->chans;
            std::memcpy(&buf[f * cap->chans], &cap->ring[slot], size_t(cap->chans) * 2);
        }
    }
    rec->cursor += n;
    rec->delivered += n;
    rec->nextDue += std::chrono::milliseconds(rec->periodMs);
    if (rec->nextDue < now - std::chrono::milliseconds(rec->periodMs))
        rec->nextDue = now + std::chrono::milliseconds(rec->periodMs);
    measureLevelLocked(*rec, buf.data(), long(n));
    rec->inCallback = true;
    RECORDPROC proc = rec->proc;
    void *user = rec->user;
    DWORD handle = rec->handle;
    lk.unlock();

    const DWORD bytes = DWORD(n * rec->chans * 2);
    // Encoders first: they take the block as captured, whatever the callback
    // then does with it.
    feedEncoders(*rec, buf.data(), bytes);
    BOOL cont = proc ? proc(handle, buf.data(), bytes, user) : TRUE;

    lk.lock();
    rec->inCallback = false;
    if (flushing)
        rec->flushWanted = false;
    rec->cv.notify_all();
    bool stopNow = !cont && !rec->freed;
    lk.unlock();
    if (stopNow)
        stopRecording(rec);
}

// Runs on the recording thread.
void recordingLoop()
{
    g_recThreadId = std::this_thread::get_id();
    std::vector<int16_t> buf;
    for (;;) {
        std::vector<std::shared_ptr<Recording>> snapshot;
        {
            std::unique_lock<std::mutex> lk(g_recMutex);
            g_recCv.wait_for(lk, std::chrono::milliseconds(5));
            snapshot = recordings();
        }
        Clock::time_point now = Clock::now();
        for (auto &rec : snapshot)
            serviceRecording(rec, now, buf);
    }
}

} // namespace

bool onRecordingThread()
{
    return g_recThreadId.load() == std::this_thread::get_id();
}

void addRecording(const std::shared_ptr<Recording> &rec)
{
    std::lock_guard<std::mutex> g(g_recMutex);
    recordings().push_back(rec);
    if (!g_recThreadStarted) {
        g_recThreadStarted = true;
        std::thread(recordingLoop).detach();
    }
}

void stopRecording(const std::shared_ptr<Recording> &rec)
{
    std::unique_lock<std::mutex> lk(rec->m);
    if (rec->freed)
        return;
    if (!onRecordingThread() && rec->state == BASS_ACTIVE_PLAYING) {
        rec->flushWanted = true;
        g_recCv.notify_all();
        rec->cv.wait_for(lk, std::chrono::milliseconds(250), [&] {
            return !rec->flushWanted || rec->freed || rec->state != BASS_ACTIVE_PLAYING;
        });
        rec->flushWanted = false;
        if (rec->freed)
            return;
    }
    rec->freed = true;
    rec->state = BASS_ACTIVE_STOPPED;
    // From the callback itself (or any other callback on the recording
    // thread) there is nothing to wait for: the recording thread is here.
    if (!onRecordingThread())
        rec->cv.wait(lk, [&] { return !rec->inCallback; });
    // Nor does a sync callback of it once it is freed.
    waitForSyncLocked(*rec, lk, 0);
    detachEncodersLocked(*rec);
    const uint64_t pos = rec->cursor;
    auto cap = rec->cap;
    lk.unlock();

    unregisterObject(rec->handle);
    {
        std::lock_guard<std::mutex> g(g_recMutex);
        auto &v = recordings();
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
    }
    if (cap) {
        std::lock_guard<std::mutex> g(cap->m);
        cap->users--;
        cap->handoverValid = true;
        cap->handoverPos = pos;
        cap->handoverTime = Clock::now();
    }
}

std::shared_ptr<Capture> acquireCapture(int device, int rate, int chans, int &err)
{
    std::lock_guard<std::mutex> g(g_capMutex);
    for (auto &c : captures()) {
        std::lock_guard<std::mutex> cg(c->m);
        if (c->device == device && c->rate == rate && c->chans == chans && !c->failed) {
            c->users++;
            return c;
        }
    }
    std::string source = recordDeviceSource(device);
    if (source.empty()) {
        err = BASS_ERROR_DEVICE;
        return nullptr;
    }
    auto cap = createCapture(device, source, rate, chans, err);
    if (!cap)
        return nullptr;
    cap->users = 1;
    captures().push_back(cap);
    // Failed captures are let go of by the housekeeping.
    ensureHousekeeping();
    return cap;
}

void releaseCapturesOfDevice(int device)
{
    std::vector<std::shared_ptr<Capture>> gone;
    {
        std::lock_guard<std::mutex> g(g_capMutex);
        auto &v = captures();
        for (auto it = v.begin(); it != v.end();) {
            if ((*it)->device == device) {
                gone.push_back(*it);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone)
        destroyCaptureStream(*c);
}

// Runs on the scheduler thread: lets go of failed captures nobody uses any more.
void housekeepCaptures()
{
    std::vector<std::shared_ptr<Capture>> gone;
    {
        std::lock_guard<std::mutex> g(g_capMutex);
        auto &v = captures();
        for (auto it = v.begin(); it != v.end();) {
            bool drop;
            {
                std::lock_guard<std::mutex> cg((*it)->m);
                drop = (*it)->users <= 0 && (*it)->failed;
            }
            if (drop) {
                gone.push_back(*it);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone)
        destroyCaptureStream(*c);
}

bool recordingSetCut(const std::shared_ptr<Recording> &rec, int64_t epochMs)
{
    (void)rec;
    (void)epochMs;
    setError(BASS_ERROR_NOTAVAIL); // not yet
    return false;
}

uint64_t recordingLost(const std::shared_ptr<Recording> &rec)
{
    std::lock_guard<std::mutex> g(rec->m);
    return rec->lost;
}

} // namespace audiolayer

using namespace audiolayer;

HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC proc, void *user)
{
    const int device = currentRecordDevice();
    if (device < 0 || !recordDeviceInitialised(device)) {
        setError(BASS_ERROR_INIT);
        return 0;
    }
    if (freq == 0)
        freq = 44100;
    if (chans < 1 || chans > 8 || freq > 384000 || (flags & BASS_SAMPLE_FLOAT)) {
        // Capture is 16-bit only: every caller records 16-bit PCM.
        setError(BASS_ERROR_FORMAT);
        return 0;
    }
    int period = int(flags >> 16);
    if (period == 0)
        period = int(configValue(BASS_CONFIG_REC_PERIOD));
    period = std::clamp(period, 5, 1000);

    int err = BASS_ERROR_UNKNOWN;
    auto cap = acquireCapture(device, int(freq), int(chans), err);
    if (!cap) {
        setError(err);
        return 0;
    }
    auto rec = std::make_shared<Recording>();
    rec->kind = Kind::Recording;
    rec->rate = int(freq);
    rec->chans = int(chans);
    rec->flags = flags & BASS_RECORD_PAUSE;
    rec->device = device;
    rec->proc = proc;
    rec->user = user;
    rec->periodMs = period;
    rec->cap = cap;
    rec->state = (flags & BASS_RECORD_PAUSE) ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING;
    rec->nextDue = Clock::now() + std::chrono::milliseconds(period);
    {
        std::lock_guard<std::mutex> g(cap->m);
        const Clock::time_point now = Clock::now();
        // Continue where the last recording on this capture stopped, when
        // that was a moment ago and those frames are still in the ring.
        if (cap->handoverValid &&
            now - cap->handoverTime < std::chrono::milliseconds(kHandoverWindowMs) &&
            cap->handoverPos <= cap->head && cap->head - cap->handoverPos < cap->capFrames)
            rec->cursor = cap->handoverPos;
        else
            rec->cursor = cap->head;
        cap->handoverValid = false;
    }
    registerObject(rec);
    addRecording(rec);
    setError(BASS_OK);
    return rec->handle;
}
