// Playback output: the playback thread of a played channel, and play, stop and
// pause.
//
// A played channel (a stream or a split stream) has its own playback thread:
// it pulls about 20 ms at a time from the channel's source, measures the
// level, fires position and end syncs, hands the block to the channel's
// encoders (before the volume is applied, as the encoders take the channel's
// own audio), applies volume and speaker placement, and writes the result to
// a PulseAudio playback stream on the channel's sink. On output device 0 (no
// sound) the thread paces itself by the clock instead, so decoding there runs
// at real time and never faster; a live URL source there is taken as fast as
// its server sends it (the burst a server sends on connect at once, then at
// the server's pace), so that what arrived is in the encoders' hands and a
// connection that closes or goes quiet ends the channel at once.
//
// A block goes to the encoders under the channel's lock, and a split moves on
// only then: a block pulled while the channel was being stopped is neither
// encoded nor lost, so a file rotation loses and repeats nothing.
#include "AudioCore.h"
#include "PulseContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audiolayer {

namespace {

constexpr int kPlaybackBufferMs = 250; // what the server holds ahead of the sink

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
    int r = pa_stream_connect_playback(o.s, sink.c_str(), &attr,
                                       pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                         PA_STREAM_DONT_MOVE),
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
    ch.state = BASS_ACTIVE_STOPPED;
    ch.stalled = false;
    ch.endError = BASS_ERROR_DEVICE;
    detachEncodersLocked(ch);
    postSyncsLocked(ch, BASS_SYNC_END, 0);
}

// Runs on the channel's playback thread until the channel is freed.
void playbackLoop(std::shared_ptr<PlayChannel> ch)
{
    std::vector<uint8_t> buf, out;
    PaOut pa;
    int paRate = 0, paChans = 0;
    bool paFloat = false;
    Clock::time_point t0 = Clock::now();
    uint64_t paced = 0;
    uint64_t gen = ~uint64_t(0);
    std::unique_lock<std::mutex> lk(ch->m);
    for (;;) {
        ch->cv.wait(lk, [&] { return ch->freed || ch->state == BASS_ACTIVE_PLAYING; });
        if (ch->freed)
            break;
        if (gen != ch->playGen) {
            // Started, stopped or moved: drop what the server still holds and
            // restart the clock.
            gen = ch->playGen;
            t0 = Clock::now();
            paced = 0;
            if (pa.s) {
                PulseContext::instance().lock();
                pa_operation *op = pa_stream_flush(pa.s, nullptr, nullptr);
                if (op)
                    pa_operation_unref(op);
                PulseContext::instance().unlock();
            }
        }
        const int device = ch->device;
        const bool live = ch->live;
        const int rate = ch->rate;
        const int fb = ch->frameBytes();
        const int outChans = (ch->speaker && ch->chans == 1) ? 2 : ch->chans;
        lk.unlock();

        const long frames = std::max(1, rate * kBlockMs / 1000);
        buf.resize(size_t(frames) * fb);
        long n = ch->pull(buf.data(), frames);

        lk.lock();
        if (ch->freed)
            break;
        if (gen != ch->playGen)
            continue; // a seek or stop made this block stale
        if (n == -2) {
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
            postSyncsLocked(*ch, BASS_SYNC_END, 0);
            if (loop) {
                ch->posFrames = 0;
            } else {
                ch->ended = true;
                ch->state = BASS_ACTIVE_STOPPED;
                ch->endError = why;
            }
            continue;
        }
        // Taken: the encoders get the block now, or had the channel been stopped
        // meanwhile (see above) a split would hand it out again.
        feedEncodersLocked(*ch, buf.data(), size_t(n) * fb);
        ch->commit(n);
        const QWORD from = ch->posFrames * QWORD(fb);
        ch->posFrames += uint64_t(n);
        postPositionSyncsLocked(*ch, from, ch->posFrames * QWORD(fb));
        measureLevelLocked(*ch, buf.data(), n);
        const float vol = ch->currentVolumeLocked(Clock::now());
        renderOutput(*ch, buf.data(), n, vol, out, outChans);
        const bool flt = ch->isFloat;
        lk.unlock();

        if (device == 0 && live) {
            lk.lock();
            continue; // paced by the server
        }
        if (device == 0) {
            // No sound: keep real time by the clock.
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
            lk.lock();
            ch->cv.wait_until(lk, due, [&] { return ch->freed || gen != ch->playGen; });
            continue;
        }

        if (outputFailed(pa)) {
            // Failed since the last block was written.
            closePaOut(pa);
            lk.lock();
            if (!ch->freed && gen == ch->playGen)
                endOnLostOutputLocked(*ch);
            continue;
        }
        if (!pa.s || paRate != rate || paChans != outChans || paFloat != flt) {
            closePaOut(pa);
            std::string sink = outputDeviceSink(device);
            if (sink.empty() || !openPaOut(pa, sink, rate, outChans, flt)) {
                closePaOut(pa);
                lk.lock();
                // The sink is gone: the channel cannot play.
                if (!ch->freed && gen == ch->playGen)
                    endOnLostOutputLocked(*ch);
                continue;
            }
            paRate = rate;
            paChans = outChans;
            paFloat = flt;
        }
        size_t off = 0;
        while (off < out.size()) {
            PulseContext &pc = PulseContext::instance();
            pc.lock();
            size_t w = pa.failed ? size_t(-1) : pa_stream_writable_size(pa.s);
            if (w != size_t(-1) && w > 0) {
                w = std::min(w, out.size() - off);
                pa_stream_write(pa.s, out.data() + off, w, nullptr, 0, PA_SEEK_RELATIVE);
                off += w;
            }
            pc.unlock();
            if (w == size_t(-1))
                break;
            if (off < out.size()) {
                lk.lock();
                bool abandon = ch->cv.wait_for(lk, std::chrono::milliseconds(5), [&] {
                    return ch->freed || gen != ch->playGen;
                });
                lk.unlock();
                if (abandon)
                    break;
            }
        }
        const bool outputLost = outputFailed(pa);
        if (outputLost)
            closePaOut(pa);
        lk.lock();
        if (outputLost && !ch->freed && gen == ch->playGen)
            endOnLostOutputLocked(*ch);
    }
    ch->threadRunning = false;
    lk.unlock();
    closePaOut(pa);
}

} // namespace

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
            rec->nextDue = Clock::now() + std::chrono::milliseconds(rec->periodMs);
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
    {
        std::lock_guard<std::mutex> g(pc->m);
        pc->state = BASS_ACTIVE_STOPPED;
        pc->stalled = false;
        pc->playGen++;
        pc->cv.notify_all();
    }
    if (pc->kind == Kind::Split) {
        auto sp = std::static_pointer_cast<Split>(pc);
        std::lock_guard<std::mutex> g(sp->group->m);
        sp->toHead = true;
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
    ch->state = BASS_ACTIVE_PAUSED;
    ch->cv.notify_all();
    setError(BASS_OK);
    return TRUE;
}

