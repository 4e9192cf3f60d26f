// Playback output: the playback thread of a played channel, and play, stop and
// pause.
//
// What a caller hears and what it is told agree: pausing corks the server's
// stream, so the sound stops at once and resumes where it stopped; stopping or
// seeking flushes what the server holds; the position is the frame being heard,
// not the one last pulled from the source (a quarter second ahead); position
// syncs fire when their frame is heard, and a channel whose source has ended
// keeps playing, and fires its end sync, until its last frame has been heard.
//
// A played channel (a stream or a split stream) has its own playback thread
// while it plays (a channel left stopped gives it up after a moment): it
// pulls about 20 ms at a time from the channel's source, measures the level,
// fires position and end syncs, hands the block to the channel's encoders
// (before the volume is applied, as the encoders take the channel's own
// audio), applies volume and speaker placement, and writes the result to a
// PulseAudio playback stream on the channel's sink. On output device 0 (no
// sound) nothing is rendered: the thread paces itself by the clock instead,
// so decoding there runs at real time and never faster; a live URL source
// there is taken as fast as its server sends it (the burst a server sends on
// connect at once, then at the server's pace), so that what arrived is in the
// encoders' hands and a connection that closes or goes quiet ends the
// channel at once.
//
// A block goes to the encoders under the channel's lock, and a split moves on
// only then: a block pulled while the channel was being stopped is neither
// encoded nor lost, so a file rotation loses and repeats nothing.
#include "AudioCore.h"
#include "PulseContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace audiolayer {

namespace {

constexpr int kPlaybackBufferMs = 250; // what the server holds ahead of the sink
constexpr long kLiveBlockFrames = 1024; // one read of a split's source
constexpr auto kIdleThreadExit = std::chrono::seconds(2);

// Writes `out` into the scaled output block: volume, and a mono channel placed
// on one speaker of a stereo output when asked.
void renderOutput(const PlayChannel &ch, const uint8_t *in, long frames, float vol,
                  std::vector<uint8_t> &out, int outChans)
{
    const int sb = ch.sampleBytes();
    out.assign(size_t(frames) * outChans * sb, 0);
    for (long f = 0; f < frames; ++f) {
        for (int c = 0; c < ch.chans; ++c) {
            int oc = c;
            if (ch.speaker && ch.chans == 1)
                oc = ch.speaker == 1 ? 0 : 1;
            const size_t ii = (size_t(f) * ch.chans + c) * sb;
            const size_t oi = (size_t(f) * outChans + oc) * sb;
            if (ch.isFloat) {
                float v;
                std::memcpy(&v, in + ii, 4);
                v *= vol;
                std::memcpy(&out[oi], &v, 4);
            } else {
                int16_t v;
                std::memcpy(&v, in + ii, 2);
                long s = std::lrint(v * vol);
                int16_t r = int16_t(std::clamp<long>(s, -32768, 32767));
                std::memcpy(&out[oi], &r, 2);
            }
        }
    }
}

struct PaOut {
    pa_stream *s = nullptr;
    bool failed = false;
    bool ready = false;
};

// Runs on the PulseAudio main loop thread.
void paOutState(pa_stream *s, void *u)
{
    auto *o = static_cast<PaOut *>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY)
        o->ready = true;
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        o->failed = true;
}

bool openPaOut(PaOut &o, const std::string &sink, int rate, int chans, bool flt)
{
    PulseContext &pc = PulseContext::instance();
    if (!pc.ensureConnected())
        return false;
    pa_sample_spec ss;
    ss.format = flt ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    ss.rate = uint32_t(rate);
    ss.channels = uint8_t(chans);
    if (!pa_sample_spec_valid(&ss))
        return false;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(kPlaybackBufferMs * 1000, &ss));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    pc.lock();
    o.s = pa_stream_new(pc.context(), "Quorvane playback", &ss, nullptr);
    if (!o.s) {
        pc.unlock();
        return false;
    }
    pa_stream_set_state_callback(o.s, paOutState, &o);
    // Timing is interpolated between the server's updates, so that what is
    // heard can be told at any moment without a round trip.
    int r = pa_stream_connect_playback(
        o.s, sink.c_str(), &attr,
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                          PA_STREAM_NOT_MONOTONIC),
        nullptr, nullptr);
    bool ok = r >= 0 && pc.waitFor([&] { return o.ready || o.failed; }, 3000) && o.ready;
    pc.unlock();
    return ok;
}

void closePaOut(PaOut &o)
{
    if (!o.s)
        return;
    PulseContext &pc = PulseContext::instance();
    pc.lock();
    pa_stream_set_state_callback(o.s, nullptr, nullptr);
    pa_stream_disconnect(o.s);
    pa_stream_unref(o.s);
    o.s = nullptr;
    pc.unlock();
    o = PaOut{};
}

// True when the output stream was opened and has failed since.
bool outputFailed(PaOut &o)
{
    if (!o.s)
        return false;
    PulseContext &pc = PulseContext::instance();
    pc.lock();
    const bool failed = o.failed;
    pc.unlock();
    return failed;
}

// The channel's output failed (the sink's stream was killed, the sink or the
// server went away) or could not be opened: it stops as at its end, so that
// its owner learns it, and its encoders finish their files. Played again, it
// opens a new output. Caller holds ch.m.
void endOnLostOutputLocked(PlayChannel &ch)
{
    ch.heardFrame = ch.heardFrameLocked(Clock::now());
    ch.heardRunning = false;
    ch.state = BASS_ACTIVE_STOPPED;
    ch.stalled = false;
    ch.endError = BASS_ERROR_DEVICE;
    detachEncodersLocked(ch);
    postSyncsLocked(ch, BASS_SYNC_END, 0);
}

// The server side of a playing channel: corked while paused, flushed when
// stopped or moved, and the source of what the listener hears. Used by the
// playback thread only, with the channel's lock held (which may be taken
// before the sound server's lock, never after it).
class Output
{
public:
    PaOut pa;
    int rate = 0, chans = 0;
    bool flt = false;

    bool open() const { return pa.s != nullptr; }

    void cork(bool on)
    {
        if (!pa.s || m_corked == on)
            return;
        operate([&] { return pa_stream_cork(pa.s, on ? 1 : 0, nullptr, nullptr); });
        m_corked = on;
    }
    void flush()
    {
        if (pa.s)
            operate([&] { return pa_stream_flush(pa.s, nullptr, nullptr); });
    }
    // Starts playback of what the server holds, even below its prebuffer.
    void trigger()
    {
        if (pa.s)
            operate([&] { return pa_stream_trigger(pa.s, nullptr, nullptr); });
    }
    // Microseconds from now until a frame written now is heard; false while
    // the server has not told its timing yet.
    bool latencyUs(int64_t &us)
    {
        if (!pa.s)
            return false;
        PulseContext &pc = PulseContext::instance();
        pc.lock();
        pa_usec_t lat = 0;
        int negative = 0;
        const bool ok = !pa.failed && pa_stream_get_latency(pa.s, &lat, &negative) == 0;
        pc.unlock();
        us = negative ? -int64_t(lat) : int64_t(lat);
        return ok;
    }
    void close()
    {
        closePaOut(pa);
        m_corked = false;
    }

private:
    template <class F> void operate(F start)
    {
        PulseContext &pc = PulseContext::instance();
        pc.lock();
        if (!pa.failed)
            if (pa_operation *op = start())
                pa_operation_unref(op);
        pc.unlock();
    }
    bool m_corked = false;
};

// Runs on the channel's playback thread until the channel is freed.
void playbackLoop(std::shared_ptr<PlayChannel> ch)
{
    std::vector<uint8_t> buf, out;
    Output output;
    Clock::time_point t0 = Clock::now();
    uint64_t paced = 0;
    uint64_t gen = ~uint64_t(0);
    // On a sink: where this run started, the frame up to which the server has
    // been given audio, and the byte ranges pulled but not heard yet whose
    // position syncs are still to fire (they fire when the sound is heard).
    uint64_t runStart = 0;
    uint64_t written = 0;
    bool started = false;
    std::deque<std::pair<QWORD, QWORD>> unheard;
    std::unique_lock<std::mutex> lk(ch->m);

    // What the server says is heard now becomes the channel's heard frame, and
    // the position syncs heard by now fire.
    const auto updateHeard = [&] {
        int64_t us = 0;
        if (ch->state != BASS_ACTIVE_PLAYING || gen != ch->playGen || !output.latencyUs(us))
            return;
        const int64_t late = std::max<int64_t>(0, us) * ch->rate / 1000000;
        ch->heardFrame =
            std::max<uint64_t>(runStart, written > uint64_t(late) ? written - uint64_t(late) : 0);
        ch->heardAt = Clock::now();
        ch->heardKnown = true;
        ch->heardRunning = true;
        const QWORD heardBytes = ch->heardFrame * QWORD(ch->frameBytes());
        while (!unheard.empty() && unheard.front().first < heardBytes) {
            auto &r = unheard.front();
            const QWORD to = std::min(r.second, heardBytes);
            postPositionSyncsLocked(*ch, r.first, to);
            if (to < r.second) {
                r.first = to;
                break;
            }
            unheard.pop_front();
        }
    };
    // Paused: the sound stops at once and resumes where it stopped.
    const auto holdWhilePaused = [&] {
        output.cork(true);
        ch->cv.wait(
            lk, [&] { return ch->freed || gen != ch->playGen || ch->state != BASS_ACTIVE_PAUSED; });
        if (!ch->freed && gen == ch->playGen && ch->state == BASS_ACTIVE_PLAYING)
            output.cork(false);
    };
    const auto stale = [&] { return ch->freed || gen != ch->playGen; };
    // The source has ended: the channel plays on until what the server holds
    // has been heard. False when a stop, a seek or the free came first.
    const auto drain = [&] {
        output.trigger();
        Clock::time_point giveUp = Clock::time_point::max();
        int64_t lastUs = std::numeric_limits<int64_t>::max();
        Clock::time_point lastProgress = Clock::now();
        for (;;) {
            if (stale())
                return false;
            if (ch->state == BASS_ACTIVE_PAUSED) {
                holdWhilePaused();
                giveUp = Clock::time_point::max();
                lastUs = std::numeric_limits<int64_t>::max();
                continue;
            }
            int64_t us = 0;
            if (!output.latencyUs(us))
                return true;
            updateHeard();
            const Clock::time_point now = Clock::now();
            if (us < lastUs - 500) {
                lastUs = us;
                lastProgress = now;
            }
            // Done once nothing more lies ahead of what is heard, or once the server
            // plays no further (an emptied stream stops there, with the sink's own
            // latency left over).
            if (us <= 2000 || now - lastProgress > std::chrono::milliseconds(40))
                return true;
            if (giveUp == Clock::time_point::max())
                giveUp = now + std::chrono::microseconds(us) + std::chrono::milliseconds(500);
            if (now >= giveUp)
                return true;
            ch->cv.wait_for(lk, std::chrono::microseconds(std::min<int64_t>(us, 10000)),
                            [&] { return stale() || ch->state != BASS_ACTIVE_PLAYING; });
        }
    };

    for (;;) {
        // Stopped, or paused between blocks: silence now, not a quarter second
        // later. A channel that ran to its end keeps its tail (it was heard).
        if (!ch->freed && output.open()) {
            if (ch->state == BASS_ACTIVE_PAUSED)
                output.cork(true);
            else if (ch->state == BASS_ACTIVE_STOPPED && gen != ch->playGen)
                output.flush();
        }
        // A channel left stopped for a while gives up its thread (and its
        // output); played again, it starts a new one.
        if (!ch->cv.wait_for(lk, kIdleThreadExit,
                             [&] { return ch->freed || ch->state == BASS_ACTIVE_PLAYING; }) &&
            ch->state == BASS_ACTIVE_STOPPED)
            break;
        if (ch->freed)
            break;
        if (gen != ch->playGen) {
            // Started, stopped or moved: drop what the server still holds and
            // restart the clock.
            gen = ch->playGen;
            t0 = Clock::now();
            paced = 0;
            runStart = written = ch->posFrames;
            unheard.clear();
            output.flush();
            started = false;
        }
        output.cork(false);
        const int device = ch->device;
        const bool live = ch->live;
        const int rate = ch->rate;
        const int fb = ch->frameBytes();
        const int outChans = (ch->speaker && ch->chans == 1) ? 2 : ch->chans;
        lk.unlock();

        // A live source on the no-sound device is taken one read of it at a
        // time, as it arrives; anything else a block of playing time at a time.
        const long frames =
            device == 0 && live ? kLiveBlockFrames : std::max(1, rate * kBlockMs / 1000);
        buf.resize(size_t(frames) * fb);
        long n = ch->pull(buf.data(), frames);

        lk.lock();
        if (ch->freed)
            break;
        if (gen != ch->playGen)
            continue; // a seek or stop made this block stale
        if (n == -2 || n == -3) {
            ch->stalled = true;
            ch->cv.wait_for(lk, std::chrono::milliseconds(10));
            continue;
        }
        ch->stalled = false;
        if (n <= 0) {
            lk.unlock();
            bool loop = (ch->flags & BASS_SAMPLE_LOOP) && n == 0 && ch->seekable() &&
                        ch->seekTo(0);
            const int why = loop ? BASS_OK : ch->sourceEndError();
            lk.lock();
            if (gen != ch->playGen || ch->freed)
                continue;
            if (loop) {
                postSyncsLocked(*ch, BASS_SYNC_END, 0);
                ch->posFrames = 0;
                runStart = written = 0;
                ch->restartHeardLocked();
                continue;
            }
            if (device != 0 && output.open() && !drain())
                continue;
            for (const auto &r : unheard)
                postPositionSyncsLocked(*ch, r.first, r.second);
            unheard.clear();
            postSyncsLocked(*ch, BASS_SYNC_END, 0);
            ch->ended = true;
            ch->state = BASS_ACTIVE_STOPPED;
            ch->endError = why;
            ch->heardFrame = ch->posFrames;
            ch->heardRunning = false;
            continue;
        }
        // Taken: the encoders get the block now, or had the channel been stopped
        // meanwhile (see above) a split would hand it out again.
        feedEncodersLocked(*ch, buf.data(), size_t(n) * fb, ch->pulledFromLocked());
        ch->commit(n);
        const uint64_t blockFrom = ch->posFrames;
        const QWORD from = ch->posFrames * QWORD(fb);
        ch->posFrames += uint64_t(n);
        const QWORD to = ch->posFrames * QWORD(fb);
        if (device == 0)
            postPositionSyncsLocked(*ch, from, to);
        else if (std::any_of(ch->syncs.begin(), ch->syncs.end(),
                             [](const SyncEntry &e) { return e.type == BASS_SYNC_POS; }))
            unheard.emplace_back(from, to);
        measureLevelLocked(*ch, buf.data(), n);
        if (device == 0) {
            // No sound: nothing is rendered. A live source is paced by its
            // server; anything else keeps real time by the clock.
            if (live)
                continue;
            paced += uint64_t(n);
            Clock::time_point due =
                t0 + std::chrono::microseconds(int64_t(paced * 1000000 / uint64_t(rate)));
            Clock::time_point now = Clock::now();
            if (now > due + std::chrono::milliseconds(500)) {
                // Far behind (the source stalled): do not rush to catch up.
                t0 = now;
                paced = 0;
                due = now;
            }
            ch->cv.wait_until(lk, due, [&] { return ch->freed || gen != ch->playGen; });
            continue;
        }
        // The volume of the moment this block will be heard, so that a slide
        // sounds as long as it lasts and is done when its sync fires.
        Clock::time_point heardWhen = Clock::now();
        const uint64_t heard = ch->heardFrameLocked(heardWhen);
        if (written > heard)
            heardWhen +=
                std::chrono::microseconds(int64_t((written - heard) * 1000000 / uint64_t(rate)));
        const float vol = ch->currentVolumeLocked(heardWhen);
        renderOutput(*ch, buf.data(), n, vol, out, outChans);
        const bool flt = ch->isFloat;
        lk.unlock();

        if (outputFailed(output.pa)) {
            // Failed since the last block was written.
            output.close();
            lk.lock();
            if (!ch->freed && gen == ch->playGen)
                endOnLostOutputLocked(*ch);
            continue;
        }
        if (!output.open() || output.rate != rate || output.chans != outChans ||
            output.flt != flt) {
            output.close();
            std::string sink = outputDeviceSink(device);
            if (sink.empty() || !openPaOut(output.pa, sink, rate, outChans, flt)) {
                output.close();
                lk.lock();
                // The sink is gone: the channel cannot play.
                if (!ch->freed && gen == ch->playGen)
                    endOnLostOutputLocked(*ch);
                continue;
            }
            output.rate = rate;
            output.chans = outChans;
            output.flt = flt;
            started = false;
        }
        const size_t outFb = size_t(outChans) * size_t(ch->sampleBytes());
        size_t off = 0;
        lk.lock();
        while (off < out.size() && !stale()) {
            if (ch->state == BASS_ACTIVE_PAUSED) {
                holdWhilePaused();
                continue;
            }
            if (ch->state != BASS_ACTIVE_PLAYING)
                break;
            PulseContext &pc = PulseContext::instance();
            pc.lock();
            size_t w = output.pa.failed ? size_t(-1) : pa_stream_writable_size(output.pa.s);
            if (w != size_t(-1) && w > 0) {
                w = std::min(w, out.size() - off);
                pa_stream_write(output.pa.s, out.data() + off, w, nullptr, 0, PA_SEEK_RELATIVE);
                off += w;
            }
            pc.unlock();
            if (w == size_t(-1))
                break;
            written = blockFrom + off / outFb;
            if (!started && written - runStart >= uint64_t(rate / 10)) {
                // Play once a tenth of a second is in the server's hands, not
                // once its whole prebuffer has filled: a start or a seek is
                // heard at once (the source is pulled far faster than it plays)
                // with a margin against a late block.
                output.trigger();
                started = true;
            }
            updateHeard();
            if (off < out.size())
                ch->cv.wait_for(lk, std::chrono::milliseconds(5),
                                [&] { return stale() || ch->state != BASS_ACTIVE_PLAYING; });
        }
        lk.unlock();
        const bool outputLost = outputFailed(output.pa);
        if (outputLost)
            output.close();
        lk.lock();
        if (outputLost && !ch->freed && gen == ch->playGen)
            endOnLostOutputLocked(*ch);
    }
    ch->threadRunning = false;
    lk.unlock();
    output.close();
}

} // namespace

uint64_t PlayChannel::heardFrameLocked(Clock::time_point now) const
{
    if (device == 0 || decode)
        return posFrames;
    if (!heardKnown)
        return std::min(heardFrame, posFrames);
    uint64_t f = heardFrame;
    if (heardRunning && now > heardAt)
        f += uint64_t(std::chrono::duration<double>(now - heardAt).count() * rate);
    return std::min(f, posFrames);
}

void PlayChannel::restartHeardLocked()
{
    heardFrame = posFrames;
    heardKnown = false;
    heardRunning = false;
}

void ensurePlaybackThreadLocked(const std::shared_ptr<PlayChannel> &ch)
{
    if (ch->threadRunning)
        return;
    ch->threadRunning = true;
    std::thread(playbackLoop, ch).detach();
}

} // namespace audiolayer

using namespace audiolayer;

BOOL BASS_ChannelPlay(HCHANNEL handle, BOOL restart)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (ch->kind == Kind::Recording) {
        auto rec = std::static_pointer_cast<Recording>(ch);
        std::lock_guard<std::mutex> g(rec->m);
        if (rec->freed) {
            setError(BASS_ERROR_HANDLE);
            return FALSE;
        }
        if (rec->state == BASS_ACTIVE_STOPPED) {
            // Its device's capture failed: this recording cannot go on.
            setError(BASS_ERROR_ENDED);
            return FALSE;
        }
        if (rec->state == BASS_ACTIVE_PAUSED) {
            rec->state = BASS_ACTIVE_PLAYING;
            wakeRecordingThread();
        }
        setError(BASS_OK);
        return TRUE;
    }
    auto pc = asPlay(ch);
    bool seekStart = false;
    {
        std::lock_guard<std::mutex> g(pc->m);
        if (pc->decode) {
            setError(BASS_ERROR_DECODE);
            return FALSE;
        }
        if (pc->device != 0 && !outputDeviceInitialised(pc->device)) {
            setError(BASS_ERROR_INIT);
            return FALSE;
        }
        if (pc->state == BASS_ACTIVE_PLAYING && !restart) {
            setError(BASS_OK);
            return TRUE;
        }
        seekStart = restart || (pc->ended && pc->state == BASS_ACTIVE_STOPPED);
    }
    if (seekStart) {
        // Played again after its end (or asked to restart): from the start,
        // when the source can go back.
        if (pc->seekable() && pc->seekTo(0)) {
            std::lock_guard<std::mutex> g(pc->m);
            pc->posFrames = 0;
            pc->ended = false;
            pc->playGen++;
            pc->restartHeardLocked();
        } else {
            std::lock_guard<std::mutex> g(pc->m);
            if (pc->ended) {
                setError(pc->endError != BASS_OK ? pc->endError : BASS_ERROR_ENDED);
                return FALSE;
            }
        }
    }
    std::lock_guard<std::mutex> g(pc->m);
    if (pc->freed) {
        setError(BASS_ERROR_HANDLE);
        return FALSE;
    }
    if (pc->state == BASS_ACTIVE_STOPPED) {
        pc->playGen++;
        pc->restartHeardLocked();
        if (pc->kind == Kind::Split) {
            // Stopped before: it plays what is read now, not what was read
            // while it was stopped.
            auto &sp = static_cast<Split &>(*pc);
            std::lock_guard<std::mutex> gg(sp.group->m);
            if (sp.toHead) {
                sp.cursor = sp.group->head;
                sp.toHead = false;
            }
        }
    } else if (pc->state == BASS_ACTIVE_PAUSED) {
        // What is heard moves on again from where the pause held it.
        pc->heardAt = Clock::now();
        pc->heardRunning = pc->heardKnown;
    }
    pc->state = BASS_ACTIVE_PLAYING;
    pc->endError = BASS_OK;
    ensurePlaybackThreadLocked(pc);
    pc->cv.notify_all();
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelStop(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (ch->kind == Kind::Recording) {
        // A recording is freed by its stop: the device's capture goes on a
        // while for the next recording.
        stopRecording(std::static_pointer_cast<Recording>(ch));
        setError(BASS_OK);
        return TRUE;
    }
    auto pc = asPlay(ch);
    uint64_t heard = 0;
    bool rewind = false;
    uint64_t gen = 0;
    bool played = false;
    {
        std::lock_guard<std::mutex> g(pc->m);
        // The server's quarter second is flushed: a file stream goes back to
        // what was heard, so that playing it again goes on from there.
        heard = pc->heardFrameLocked(Clock::now());
        played = pc->state != BASS_ACTIVE_STOPPED;
        rewind = pc->kind == Kind::Stream && !pc->decode && heard < pc->posFrames && played;
        pc->state = BASS_ACTIVE_STOPPED;
        pc->stalled = false;
        gen = ++pc->playGen;
        pc->restartHeardLocked();
        pc->heardFrame = heard;
        pc->cv.notify_all();
    }
    if (rewind && pc->seekable() && pc->seekTo(heard)) {
        std::lock_guard<std::mutex> g(pc->m);
        if (pc->playGen == gen) {
            pc->posFrames = heard;
            pc->restartHeardLocked();
        }
    }
    if (pc->kind == Kind::Split) {
        auto sp = std::static_pointer_cast<Split>(pc);
        std::lock_guard<std::mutex> g(sp->group->m);
        splitStoppedLocked(*sp, played);
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelPause(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    if (ch->kind != Kind::Recording && asPlay(ch)->decode) {
        setError(BASS_ERROR_DECODE);
        return FALSE;
    }
    if (ch->state != BASS_ACTIVE_PLAYING) {
        setError(ch->state == BASS_ACTIVE_PAUSED ? BASS_ERROR_ALREADY : BASS_ERROR_NOPLAY);
        return FALSE;
    }
    if (ch->kind != Kind::Recording) {
        // The sound stops now (the playback thread corks the output), and so
        // does what is heard.
        auto *pc = static_cast<PlayChannel *>(ch.get());
        const Clock::time_point now = Clock::now();
        pc->heardFrame = pc->heardFrameLocked(now);
        pc->heardAt = now;
        pc->heardRunning = false;
    }
    ch->state = BASS_ACTIVE_PAUSED;
    ch->cv.notify_all();
    setError(BASS_OK);
    return TRUE;
}

