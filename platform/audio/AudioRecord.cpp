// Capture from PulseAudio sources and the recording thread.
//
// Each recording device at a given format has one PulseAudio record stream
// (a Capture) whose samples go into a ring buffer indexed by absolute frame
// number. Every recording on that device holds its own cursor into the ring,
// so several recordings share one capture, a paused recording keeps its place
// (up to four seconds) and is handed what arrived meanwhile when it is
// un-paused, and a recording started right after another one stopped on the
// same device (a file rotation) begins with the frame that follows the last
// one the old recording delivered. A recording that falls further behind (a
// callback that blocks, a start long after the stop) loses the oldest frames
// and counts them.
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
// One recording thread serves every recording. It sleeps until a capture has
// gathered a period's worth (100 ms by default) for one of its recordings, then
// hands each such recording what arrived since its last block, first to the
// recording's un-paused encoders (non-blocking writes into the encoder's
// queue), then to its RECORDPROC. The block is copied out of the ring under
// the capture's lock, so the capture may run on over those frames whatever a
// callback does with its block and however long. A stop made from another thread has the
// recording thread hand over what arrived up to the stop first, so that a
// recording ends with the sample captured at its stop (a rotation cuts at its
// moment, not up to a period before it).
//
// A cut (QV_ChannelSetCut) ends what a recording hands out at the frame
// captured at a given time. Each capture dates its frames from the arrival of
// the server's fragments: frames are contiguous, so frame i was captured
// (head - i) / rate before the latest frame arrived; the earliest such dating
// over the last second or two is taken, since a fragment can only arrive late,
// never early. The server's own latency (a fragment at most on these
// sources) is not taken off. Past its cut a recording holds: its stop, even a
// while later, leaves the capture's hand-over at the cut frame, so that the
// next recording goes on with exactly that frame.
#include "AudioCore.h"
#include "PulseContext.h"

#include <algorithm>
#include <cstring>

namespace audiolayer
{

namespace
{

constexpr int kHandoverWindowMs = 3000; // a new recording continues the last one within this
// What a recording may fall behind its capture before frames are lost (the ring
// holds that much): the hand-over window and a second more for a main thread
// that starts the next recording late, or a cut that the stop comes well after.
constexpr int kKeepMs = kHandoverWindowMs + 1000;
// What we ask the server to hand us at a time: the shortest period of the
// recordings on the capture, up to this. A fragment costs the server and our
// PulseAudio thread a round of socket reads and wake-ups, whatever its size.
constexpr int kMaxFragmentMs = 100;
constexpr int kMaxBlockMs = 1000; // the largest block handed to a callback
// The recording thread looks round at least this often, whatever it was told.
constexpr int kIdleWakeMs = 1000;
constexpr int64_t kNsPerSec = 1000000000;

std::mutex g_capMutex; // guards g_captures
std::vector<std::shared_ptr<Capture>> &captures()
{
    static auto *v = new std::vector<std::shared_ptr<Capture>>;
    return *v;
}

// Guards the list of recordings, its generation, the wake flag and
// g_recThreadStarted. A leaf: nothing else is locked under it. Neither is ever
// destroyed: the recording thread waits on them while the process exits.
std::mutex &g_recMutex = *new std::mutex;
std::condition_variable &g_recCv = *new std::condition_variable;
std::vector<std::shared_ptr<Recording>> &recordings()
{
    static auto *v = new std::vector<std::shared_ptr<Recording>>;
    return *v;
}
uint64_t g_recGeneration = 0; // moves on with every change of the list
bool g_recWake = false;
bool g_recThreadStarted = false;
std::atomic<std::thread::id> g_recThreadId;

int64_t steadyNs(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The time n frames take, in ns (without overflow for any run's length).
int64_t framesNs(uint64_t n, int rate)
{
    const uint64_t r = uint64_t(rate);
    return int64_t(n / r) * kNsPerSec + int64_t((n % r) * uint64_t(kNsPerSec) / r);
}

// Caller holds cap.m: frames up to head arrived at nowNs.
void noteArrivalLocked(Capture &cap, int64_t nowNs)
{
    if (nowNs >= cap.originBucketEndNs) {
        cap.originNs[1] = cap.originNs[0];
        cap.originNs[0] = INT64_MAX;
        cap.originBucketEndNs = nowNs + kNsPerSec;
    }
    cap.originNs[0] = std::min(cap.originNs[0], nowNs - framesNs(cap.head, cap.rate));
}

// Caller holds cap.m: the first frame captured at or after tNs; false while
// nothing has arrived to date frames by.
bool frameAtLocked(const Capture &cap, int64_t tNs, uint64_t &frame)
{
    const int64_t origin = std::min(cap.originNs[0], cap.originNs[1]);
    if (origin == INT64_MAX)
        return false;
    const int64_t d = tNs - origin;
    if (d <= 0) {
        frame = 0;
        return true;
    }
    const uint64_t r = uint64_t(cap.rate);
    frame = uint64_t(d / kNsPerSec) * r +
            (uint64_t(d % kNsPerSec) * r + uint64_t(kNsPerSec) - 1) / uint64_t(kNsPerSec);
    return true;
}

// Caller holds cap.m: appends frames (null: a hole in the stream, silence).
void writeLocked(Capture &cap, const int16_t *src, uint64_t frames)
{
    const uint64_t cf = cap.capFrames;
    const size_t chans = size_t(cap.chans);
    if (frames > cf) { // only the last ring's worth can be kept
        if (src)
            src += (frames - cf) * chans;
        cap.head += frames - cf;
        frames = cf;
    }
    const uint64_t slot = cap.head % cf;
    const uint64_t first = std::min(frames, cf - slot);
    int16_t *dst = cap.ring.get();
    if (src) {
        std::memcpy(dst + slot * chans, src, first * chans * 2);
        std::memcpy(dst, src + first * chans, (frames - first) * chans * 2);
    } else {
        std::memset(dst + slot * chans, 0, first * chans * 2);
        std::memset(dst, 0, (frames - first) * chans * 2);
    }
    cap.head += frames;
}

// Runs on the PulseAudio main loop thread: moves what the server captured into
// the ring, and wakes the recording thread once a recording has a block due.
void captureRead(pa_stream *s, size_t, void *userdata)
{
    auto *cap = static_cast<Capture *>(userdata);
    const size_t frameBytes = size_t(cap->chans) * 2;
    const int64_t nowNs = steadyNs(Clock::now());
    bool wake = false;
    for (;;) {
        const void *data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
            break;
        {
            std::lock_guard<std::mutex> g(cap->m);
            writeLocked(*cap, static_cast<const int16_t *>(data), n / frameBytes);
            noteArrivalLocked(*cap, nowNs);
            if (cap->head >= cap->wakeAt) {
                cap->wakeAt = UINT64_MAX;
                wake = true;
            }
        }
        pa_stream_drop(s);
    }
    if (wake)
        wakeRecordingThread();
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
        wakeRecordingThread();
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

// The server's fragment is about two seconds unless asked for less: small
// ones bring blocks to the callbacks at their period.
uint32_t fragmentBytes(int fragmentMs, const pa_sample_spec &ss)
{
    return uint32_t(pa_usec_to_bytes(pa_usec_t(fragmentMs) * 1000, &ss));
}

std::shared_ptr<Capture> createCapture(int device, const std::string &source, int rate, int chans,
                                       int fragmentMs, int &err)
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
    cap->capFrames = uint64_t(rate) * kKeepMs / 1000;
    cap->keepFrames = cap->capFrames;
    // Not value-initialised: no page of it is touched before the capture writes it.
    cap->ring.reset(new int16_t[cap->capFrames * uint64_t(chans)]);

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
    attr.fragsize = fragmentBytes(fragmentMs, ss);
    cap->fragmentMs = fragmentMs;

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

// Caller holds rec.m and cap.m: where what the recording may be handed ends
// for now: at the cut frame once that has been captured, else at what has
// arrived.
uint64_t limitLocked(Recording &rec, const Capture &cap)
{
    if (!rec.cutSet)
        return cap.head;
    if (!rec.cutKnown) {
        uint64_t f = 0;
        if (!frameAtLocked(cap, rec.cutNs, f) || f > cap.head)
            return cap.head; // all that arrived so far was captured before the cut
        // A cut before what was delivered cuts there: nothing is taken back.
        rec.cutFrame = std::max(f, rec.cursor);
        rec.cutKnown = true;
    }
    return std::min(cap.head, rec.cutFrame);
}

// Caller holds rec.m and cap.m: frames up to `limit` that the ring has run
// over before the recording was handed them.
uint64_t overrunLocked(const Recording &rec, const Capture &cap, uint64_t limit)
{
    if (cap.head <= cap.keepFrames)
        return 0;
    const uint64_t oldest = std::min(cap.head - cap.keepFrames, limit);
    return rec.cursor < oldest ? oldest - rec.cursor : 0;
}

// Runs on the recording thread: hands one recording what is due for it.
// Returns true when it should be looked at again at once. `need` is the frame
// the capture must reach before the recording is due again (UINT64_MAX: no
// amount of audio makes it due).
bool serviceRecording(const std::shared_ptr<Recording> &rec, std::vector<int16_t> &scratch,
                      uint64_t &need)
{
    need = UINT64_MAX;
    std::unique_lock<std::mutex> lk(rec->m);
    if (rec->freed || rec->state == BASS_ACTIVE_STOPPED)
        return false;
    Capture &cap = *rec->cap;
    const bool playing = rec->state == BASS_ACTIVE_PLAYING;
    const bool flushing = playing && rec->flushWanted;
    const int16_t *block = nullptr;
    uint64_t n = 0, blockFrame = 0;
    bool again = false, flushDone = false, capGone = false;
    {
        std::lock_guard<std::mutex> g(cap.m);
        // A failed capture gets no more data: a playing recording is handed
        // what is left of it first, then ends; a paused one ends at once.
        if (!playing) {
            capGone = cap.failed;
        } else {
            const uint64_t limit = limitLocked(*rec, cap);
            const uint64_t skipped = overrunLocked(*rec, cap, limit);
            rec->lost += skipped;
            rec->cursor += skipped;
            uint64_t end = limit;
            bool waitCut = false;
            if (flushing) {
                // A stop waits for the cut frame when the cut came before it,
                // else for what had been captured when it was made.
                const bool toCut = rec->cutSet && rec->cutNs <= rec->flushAtNs;
                if (!toCut)
                    end = std::min(end, std::max(rec->flushTo, rec->cursor));
                waitCut = toCut && !rec->cutKnown;
            }
            const bool due = flushing || cap.failed || cap.head - rec->cursor >= rec->periodFrames;
            if (due)
                n = std::min<uint64_t>(end - rec->cursor, uint64_t(rec->rate) * kMaxBlockMs / 1000);
            flushDone = flushing && !waitCut && rec->cursor + n >= end;
            capGone = cap.failed && n == 0 && rec->cursor >= limit;
            if (n > 0) {
                // Copied while the capture cannot write: its next fragment may
                // fall on these very slots.
                const size_t chans = size_t(cap.chans);
                const uint64_t slot = rec->cursor % cap.capFrames;
                const uint64_t first = std::min(n, cap.capFrames - slot);
                const int16_t *ring = cap.ring.get();
                if (scratch.size() < n * chans)
                    scratch.resize(n * chans);
                std::memcpy(scratch.data(), ring + slot * chans, first * chans * 2);
                std::memcpy(scratch.data() + first * chans, ring, (n - first) * chans * 2);
                block = scratch.data();
                blockFrame = rec->cursor;
                rec->cursor += n;
                again = cap.failed || (rec->cursor < end &&
                                       (flushing || cap.head - rec->cursor >= rec->periodFrames));
            }
            if (flushing && !flushDone)
                need = rec->cursor + 1; // every fragment, until the stop has what it waits for
            else if (!rec->cutKnown || rec->cursor < rec->cutFrame)
                need = rec->cursor + rec->periodFrames;
        }
    }
    if (capGone) {
        endRecordingLocked(*rec);
        rec->flushWanted = false;
        rec->cv.notify_all();
        return false;
    }
    if (n == 0) {
        if (flushDone) {
            rec->flushWanted = false;
            rec->cv.notify_all();
        }
        return false;
    }
    rec->delivered += n;
    measureLevelLocked(*rec, block, long(n));
    rec->inCallback = true;
    RECORDPROC proc = rec->proc;
    void *user = rec->user;
    DWORD handle = rec->handle;
    lk.unlock();

    const DWORD bytes = DWORD(n * uint64_t(rec->chans) * 2);
    // Encoders first: they take the block as captured, whatever the callback
    // then does with it.
    feedEncoders(*rec, block, bytes, blockFrame);
    BOOL cont = TRUE;
    if (proc) {
        CallbackBlock &cb = callbackBlock();
        cb = {handle, blockFrame, n};
        cont = proc(handle, block, bytes, user);
        cb = {};
    }

    lk.lock();
    rec->inCallback = false;
    if (flushDone)
        rec->flushWanted = false;
    rec->cv.notify_all();
    bool stopNow = !cont && !rec->freed;
    lk.unlock();
    if (stopNow)
        stopRecording(rec);
    return again;
}

// Runs on the recording thread.
void recordingLoop()
{
    g_recThreadId = std::this_thread::get_id();
    // The thread's copy of the list, taken again only when the list changed.
    std::vector<std::shared_ptr<Recording>> list;
    uint64_t seen = UINT64_MAX;
    std::vector<int16_t> scratch; // the block being handed out
    std::vector<Capture *> touched;
    uint64_t pass = 0;
    int busy = 0; // passes in a row that found more to do at once
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(g_recMutex);
            // Passes that keep finding work are broken off now and then, so
            // that whatever goes wrong cannot make this thread spin.
            if (busy == 0 || busy >= 64) {
                g_recCv.wait_for(lk, std::chrono::milliseconds(busy ? 20 : kIdleWakeMs),
                                 [] { return g_recWake; });
                busy = 0;
            }
            g_recWake = false;
            if (g_recGeneration != seen) {
                list = recordings();
                seen = g_recGeneration;
            }
        }
        bool again = false;
        ++pass;
        touched.clear();
        for (auto &rec : list) {
            uint64_t need = UINT64_MAX;
            again |= serviceRecording(rec, scratch, need);
            Capture *cap = rec->cap.get();
            if (cap->passId != pass) {
                cap->passId = pass;
                cap->passNeed = UINT64_MAX;
                touched.push_back(cap);
            }
            cap->passNeed = std::min(cap->passNeed, need);
        }
        // Each capture wakes this thread once it holds the next block due.
        for (Capture *cap : touched) {
            std::lock_guard<std::mutex> g(cap->m);
            cap->wakeAt = cap->passNeed;
            again |= cap->head >= cap->passNeed;
        }
        busy = again ? busy + 1 : 0;
    }
}

} // namespace

bool onRecordingThread()
{
    return g_recThreadId.load() == std::this_thread::get_id();
}

void wakeRecordingThread()
{
    {
        std::lock_guard<std::mutex> g(g_recMutex);
        g_recWake = true;
    }
    g_recCv.notify_one();
}

void addRecording(const std::shared_ptr<Recording> &rec)
{
    {
        std::lock_guard<std::mutex> g(g_recMutex);
        recordings().push_back(rec);
        ++g_recGeneration;
        g_recWake = true;
        if (!g_recThreadStarted) {
            g_recThreadStarted = true;
            std::thread(recordingLoop).detach();
        }
    }
    g_recCv.notify_one();
}

void stopRecording(const std::shared_ptr<Recording> &rec)
{
    std::unique_lock<std::mutex> lk(rec->m);
    if (rec->freed)
        return;
    if (!onRecordingThread() && rec->state == BASS_ACTIVE_PLAYING) {
        rec->flushWanted = true;
        rec->flushAtNs = steadyNs(Clock::now());
        {
            std::lock_guard<std::mutex> g(rec->cap->m);
            rec->flushTo = rec->cap->head;
        }
        wakeRecordingThread();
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
    // Past its cut a recording holds at the cut frame: the next one on the
    // device goes on from there, or from the first frame a dead encoder of it
    // did not read.
    const uint64_t pos = rec->resumeSet ? std::min(rec->cursor, rec->resumeFrame) : rec->cursor;
    auto cap = rec->cap;
    lk.unlock();

    unregisterObject(rec->handle);
    {
        std::lock_guard<std::mutex> g(g_recMutex);
        auto &v = recordings();
        v.erase(std::remove(v.begin(), v.end(), rec), v.end());
        ++g_recGeneration;
    }
    if (cap) {
        std::lock_guard<std::mutex> g(cap->m);
        cap->users--;
        cap->handoverValid = true;
        cap->handoverPos = pos;
        cap->handoverTime = Clock::now();
    }
}

std::shared_ptr<Capture> acquireCapture(int device, int rate, int chans, int periodMs, int &err)
{
    const int fragmentMs = std::min(periodMs, kMaxFragmentMs);
    std::lock_guard<std::mutex> g(g_capMutex);
    for (auto &c : captures()) {
        {
            std::lock_guard<std::mutex> cg(c->m);
            if (c->device != device || c->rate != rate || c->chans != chans || c->failed)
                continue;
            c->users++;
        }
        // A recording with a shorter period than the capture's fragment has
        // the server hand smaller ones from now on.
        PulseContext &pc = PulseContext::instance();
        pc.lock();
        if (c->stream && fragmentMs < c->fragmentMs) {
            pa_buffer_attr attr;
            attr.maxlength = uint32_t(-1);
            attr.tlength = uint32_t(-1);
            attr.prebuf = uint32_t(-1);
            attr.minreq = uint32_t(-1);
            attr.fragsize = fragmentBytes(fragmentMs, *pa_stream_get_sample_spec(c->stream));
            if (pa_operation *op = pa_stream_set_buffer_attr(c->stream, &attr, nullptr, nullptr))
                pa_operation_unref(op);
            c->fragmentMs = fragmentMs;
        }
        pc.unlock();
        return c;
    }
    std::string source = recordDeviceSource(device);
    if (source.empty()) {
        err = BASS_ERROR_DEVICE;
        return nullptr;
    }
    auto cap = createCapture(device, source, rate, chans, fragmentMs, err);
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
    if (epochMs < 0) {
        setError(BASS_ERROR_ILLPARAM);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(rec->m);
        if (rec->freed) {
            setError(BASS_ERROR_HANDLE);
            return false;
        }
        rec->cutSet = epochMs != 0;
        rec->cutKnown = false;
        if (rec->cutSet) {
            // Frames are dated on the steady clock: the cut is taken over to
            // it now.
            const int64_t systemNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            rec->cutNs = steadyNs(Clock::now()) + (epochMs * 1000000 - systemNs);
        }
    }
    // Held at an earlier cut, it goes on at once.
    wakeRecordingThread();
    setError(BASS_OK);
    return true;
}

void Recording::resumeAt(uint64_t frame)
{
    std::lock_guard<std::mutex> g(m);
    if (freed)
        return;
    resumeFrame = resumeSet ? std::min(resumeFrame, frame) : frame;
    resumeSet = true;
}

uint64_t recordingLost(const std::shared_ptr<Recording> &rec)
{
    std::lock_guard<std::mutex> g(rec->m);
    uint64_t lost = rec->lost;
    if (!rec->freed && rec->state != BASS_ACTIVE_STOPPED) {
        // A paused recording, or one the recording thread has not got to yet,
        // has lost what the ring ran over already.
        std::lock_guard<std::mutex> cg(rec->cap->m);
        lost += overrunLocked(*rec, *rec->cap, limitLocked(*rec, *rec->cap));
    }
    return lost;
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
    auto cap = acquireCapture(device, int(freq), int(chans), period, err);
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
    rec->periodFrames = std::max<uint64_t>(1, uint64_t(freq) * uint64_t(period) / 1000);
    rec->cap = cap;
    rec->state = (flags & BASS_RECORD_PAUSE) ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING;
    {
        std::lock_guard<std::mutex> g(cap->m);
        const Clock::time_point now = Clock::now();
        // Continue where the last recording on this capture stopped, when
        // that was a moment ago. What the ring has run over since (a start
        // that came late) counts as lost.
        if (cap->handoverValid &&
            now - cap->handoverTime < std::chrono::milliseconds(kHandoverWindowMs) &&
            cap->handoverPos <= cap->head)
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
