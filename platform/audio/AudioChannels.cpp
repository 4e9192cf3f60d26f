// Streams, split streams, playback, channel operations, syncs and encoders.
//
// A played channel (a stream or a split stream) has its own playback thread:
// it pulls about 20 ms at a time from the channel's source, measures the
// level, fires position and end syncs, hands the block to the channel's
// encoders (before the volume is applied, as the encoders take the channel's
// own audio), applies volume and speaker placement, and writes the result to
// a PulseAudio playback stream on the channel's sink. On output device 0 (no
// sound) the thread paces itself by the clock instead, so decoding there runs
// at real time and never faster.
//
// Split streams share one decoding source: whichever split runs out of data
// reads the next piece of the source and appends it to the buffer of every
// split of the group, so each split gets the whole source in order. When the
// source ends (a server closing its connection, the end of a file) every
// split ends once it has played what it holds: it reports STOPPED and its END
// syncs fire.
#include "AudioCore.h"
#include "AudioPlugin.h"
#include "EncoderProcess.h"
#include "FfmpegSource.h"
#include "PulseContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace audiolayer {

namespace {

constexpr int kBlockMs = 20;          // what a playback thread pulls at a time
constexpr int kPlaybackBufferMs = 250; // what the server holds ahead of the sink
constexpr int kSplitBufferMs = 4000;  // what a split may lag behind the others

// ---- Sources -----------------------------------------------------------------

class FfmpegPcm : public PcmSource {
public:
    explicit FfmpegPcm(std::unique_ptr<FfmpegSource> s) : m_s(std::move(s)) {}
    int sampleRate() override { return m_s->sampleRate(); }
    int channels() override { return m_s->channels(); }
    bool isFloat() override { return m_s->isFloat(); }
    long read(void *dst, long frames) override { return m_s->read(dst, frames); }
    bool seekFrame(int64_t frame) override { return m_s->seekFrame(frame); }
    int64_t lengthFrames() override { return m_s->lengthFrames(); }
    bool isNetwork() override { return m_s->isNetwork(); }
    void cancel() override {} // through the shared cancel flag

private:
    std::unique_ptr<FfmpegSource> m_s;
};

// A decoder added by a plug-in: float frames, converted as the stream asks.
class PluginPcm : public PcmSource {
public:
    PluginPcm(std::shared_ptr<const QvAudioPluginInfo> info, void *dec, int rate, int chans,
              bool mono, bool flt)
        : m_info(std::move(info)), m_dec(dec), m_rate(rate), m_srcChans(chans),
          m_chans(mono ? 1 : chans), m_float(flt)
    {
    }
    ~PluginPcm() override { m_info->decoder->close(m_dec); }
    int sampleRate() override { return m_rate; }
    int channels() override { return m_chans; }
    bool isFloat() override { return m_float; }
    long read(void *dst, long frames) override
    {
        m_tmp.resize(size_t(frames) * m_srcChans);
        int64_t n = m_info->decoder->read(m_dec, m_tmp.data(), uint32_t(frames));
        if (n <= 0)
            return n < 0 ? -1 : 0;
        for (int64_t f = 0; f < n; ++f) {
            for (int c = 0; c < m_chans; ++c) {
                float v;
                if (m_chans == m_srcChans) {
                    v = m_tmp[f * m_srcChans + c];
                } else {
                    v = 0;
                    for (int k = 0; k < m_srcChans; ++k)
                        v += m_tmp[f * m_srcChans + k];
                    v /= float(m_srcChans);
                }
                if (m_float)
                    static_cast<float *>(dst)[f * m_chans + c] = v;
                else
                    static_cast<int16_t *>(dst)[f * m_chans + c] =
                        int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
            }
        }
        return long(n);
    }
    bool seekFrame(int64_t) override { return false; }
    int64_t lengthFrames() override { return -1; }
    bool isNetwork() override { return false; }
    void cancel() override {}

private:
    std::shared_ptr<const QvAudioPluginInfo> m_info;
    void *m_dec;
    int m_rate, m_srcChans, m_chans;
    bool m_float;
    std::vector<float> m_tmp;
};

// Cancel flags of URL streams being opened or read, for
// BASS_StreamCancelAllURL.
std::mutex g_urlMutex; // guards g_urlFlags
std::set<std::shared_ptr<std::atomic<bool>>> &urlFlags()
{
    static auto *s = new std::set<std::shared_ptr<std::atomic<bool>>>;
    return *s;
}

} // namespace

// ---- Stream ------------------------------------------------------------------------

long Stream::pull(void *dst, long frames)
{
    std::lock_guard<std::mutex> g(srcMutex);
    if (!src)
        return -1;
    return src->read(dst, frames);
}

bool Stream::seekable()
{
    if (network)
        return false;
    std::lock_guard<std::mutex> g(srcMutex);
    return src && !src->isNetwork() && !group;
}

bool Stream::seekTo(uint64_t frame)
{
    if (network)
        return false;
    std::lock_guard<std::mutex> g(srcMutex);
    if (!src || src->isNetwork())
        return false;
    return src->seekFrame(int64_t(frame));
}

int64_t Stream::lengthFrames()
{
    if (network)
        return -1;
    std::lock_guard<std::mutex> g(srcMutex);
    return src ? src->lengthFrames() : -1;
}

// ---- Split ---------------------------------------------------------------------------

long Split::pull(void *dst, long frames)
{
    const size_t srcFrameBytes = size_t(group->srcChans) * group->srcSampleBytes;
    std::unique_lock<std::mutex> lk(group->m);
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kBlockMs * 2);
    while (buf.size() < size_t(frames) * srcFrameBytes && !group->ended) {
        if (group->reading) {
            if (group->cv.wait_until(lk, giveUp) == std::cv_status::timeout)
                break;
            continue;
        }
        group->reading = true;
        lk.unlock();
        std::vector<uint8_t> tmp;
        long n = -1;
        if (auto src = group->source.lock()) {
            bool gone;
            {
                std::lock_guard<std::mutex> g(src->m);
                gone = src->freed;
            }
            if (!gone) {
                long want = std::max<long>(frames, 1024);
                tmp.resize(size_t(want) * srcFrameBytes);
                n = src->pull(tmp.data(), want);
            }
        }
        lk.lock();
        group->reading = false;
        if (n <= 0) {
            group->ended = true;
        } else {
            const size_t bytes = size_t(n) * srcFrameBytes;
            const size_t cap = size_t(rate) * kSplitBufferMs / 1000 * srcFrameBytes;
            for (auto &w : group->splits) {
                auto sp = w.lock();
                if (!sp)
                    continue;
                // A split that was played and then stopped takes nothing: it
                // starts from the live source when played again.
                bool take;
                {
                    // sp->m is taken before group->m elsewhere; here only a
                    // try is safe, and a missed block is a stopped split's.
                    std::unique_lock<std::mutex> sg(sp->m, std::try_to_lock);
                    take = sp.get() == this ||
                           (sg.owns_lock() ? !sp->freed && !(sp->state == BASS_ACTIVE_STOPPED &&
                                                             sp->everPlayed)
                                           : true);
                }
                if (!take)
                    continue;
                sp->buf.insert(sp->buf.end(), tmp.data(), tmp.data() + bytes);
                if (sp->buf.size() > cap) {
                    size_t drop = (sp->buf.size() - cap) / srcFrameBytes * srcFrameBytes;
                    sp->buf.erase(sp->buf.begin(), sp->buf.begin() + long(drop));
                }
            }
        }
        group->cv.notify_all();
    }
    const size_t have = buf.size() / srcFrameBytes;
    const long n = long(std::min<size_t>(have, size_t(frames)));
    if (n == 0)
        return group->ended ? 0 : -2;
    // Pick the mapped channels out of each source frame.
    const int sb = group->srcSampleBytes;
    uint8_t *out = static_cast<uint8_t *>(dst);
    auto it = buf.begin();
    std::vector<uint8_t> frame(srcFrameBytes);
    for (long f = 0; f < n; ++f) {
        std::copy(it, it + long(srcFrameBytes), frame.begin());
        it += long(srcFrameBytes);
        for (size_t c = 0; c < map.size(); ++c)
            std::memcpy(out + (size_t(f) * map.size() + c) * sb, &frame[size_t(map[c]) * sb],
                        size_t(sb));
    }
    buf.erase(buf.begin(), it);
    return n;
}

// ---- Playback thread ---------------------------------------------------------------

namespace {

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
            lk.lock();
            if (gen != ch->playGen || ch->freed)
                continue;
            postSyncsLocked(*ch, BASS_SYNC_END, 0);
            if (loop) {
                ch->posFrames = 0;
            } else {
                ch->ended = true;
                ch->state = BASS_ACTIVE_STOPPED;
            }
            continue;
        }
        const QWORD from = ch->posFrames * QWORD(fb);
        ch->posFrames += uint64_t(n);
        postPositionSyncsLocked(*ch, from, ch->posFrames * QWORD(fb));
        measureLevelLocked(*ch, buf.data(), n);
        const float vol = ch->currentVolumeLocked(Clock::now());
        renderOutput(*ch, buf.data(), n, vol, out, outChans);
        const bool flt = ch->isFloat;
        lk.unlock();

        feedEncoders(*ch, buf.data(), size_t(n) * fb);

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

void freePlayChannel(const std::shared_ptr<PlayChannel> &ch)
{
    std::shared_ptr<SplitGroup> group;
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed)
            return;
        ch->freed = true;
        ch->state = BASS_ACTIVE_STOPPED;
        detachEncodersLocked(*ch);
        ch->syncs.clear();
        ch->cv.notify_all();
    }
    unregisterObject(ch->handle);
    if (ch->kind == Kind::Stream) {
        auto st = std::static_pointer_cast<Stream>(ch);
        // A read blocked on the network gives up at once.
        if (st->cancelFlag)
            st->cancelFlag->store(true);
        {
            std::lock_guard<std::mutex> g(g_urlMutex);
            urlFlags().erase(st->cancelFlag);
        }
        group = st->group;
        if (group) {
            std::lock_guard<std::mutex> g(group->m);
            group->cv.notify_all();
        }
    } else if (ch->kind == Kind::Split) {
        auto sp = std::static_pointer_cast<Split>(ch);
        std::lock_guard<std::mutex> g(sp->group->m);
        auto &v = sp->group->splits;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const std::weak_ptr<Split> &w) {
                                   auto p = w.lock();
                                   return !p || p == sp;
                               }),
                v.end());
        sp->buf.clear();
        sp->group->cv.notify_all();
    }
}

} // namespace audiolayer

using namespace audiolayer;

// ---- Handle look-up ------------------------------------------------------------------

namespace {

std::shared_ptr<Channel> getChannel(DWORD h)
{
    auto obj = findObject(h);
    if (!obj || obj->kind == Kind::Encoder) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Channel>(obj);
}

std::shared_ptr<PlayChannel> asPlay(const std::shared_ptr<Channel> &ch)
{
    if (ch && (ch->kind == Kind::Stream || ch->kind == Kind::Split))
        return std::static_pointer_cast<PlayChannel>(ch);
    return nullptr;
}

std::shared_ptr<Encoder> getEncoder(DWORD h)
{
    auto obj = findObject(h);
    if (!obj || obj->kind != Kind::Encoder) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Encoder>(obj);
}

// Checks the device a new played stream goes on. Decoding channels need none.
bool pickDevice(DWORD flags, int &device)
{
    device = currentOutputDevice();
    if (flags & BASS_STREAM_DECODE) {
        if (device < 0)
            device = 0;
        return true;
    }
    if (device < 0 || !outputDeviceInitialised(device)) {
        setError(BASS_ERROR_INIT);
        return false;
    }
    return true;
}

HSTREAM finishStream(const std::shared_ptr<Stream> &st, DWORD flags, int device)
{
    st->kind = Kind::Stream;
    st->rate = st->src->sampleRate();
    st->chans = st->src->channels();
    st->isFloat = st->src->isFloat();
    st->flags = flags & (BASS_SAMPLE_MONO | BASS_SAMPLE_LOOP | BASS_SAMPLE_FLOAT |
                         BASS_STREAM_PRESCAN | BASS_STREAM_DECODE);
    st->decode = (flags & BASS_STREAM_DECODE) != 0;
    st->device = device;
    st->state = BASS_ACTIVE_STOPPED;
    registerObject(st);
    setError(BASS_OK);
    return st->handle;
}

} // namespace

// ---- Public: streams -------------------------------------------------------------------

HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length,
                              DWORD flags)
{
    if (mem || offset != 0 || length != 0) {
        // Only whole files by name: no caller decodes from memory or a part.
        setError(BASS_ERROR_NOTAVAIL);
        return 0;
    }
    if (!file) {
        setError(BASS_ERROR_FILEOPEN);
        return 0;
    }
    int device;
    if (!pickDevice(flags, device))
        return 0;
    const std::string path = static_cast<const char *>(file);
    FfmpegSource::Options opts;
    opts.mono = (flags & BASS_SAMPLE_MONO) != 0;
    opts.floatSamples = (flags & BASS_SAMPLE_FLOAT) != 0;
    opts.prescan = (flags & BASS_STREAM_PRESCAN) != 0;
    int err = BASS_ERROR_UNKNOWN;
    auto st = std::make_shared<Stream>();
    auto src = FfmpegSource::openFile(path, opts, err);
    if (src) {
        st->src = std::make_unique<FfmpegPcm>(std::move(src));
    } else if (err == BASS_ERROR_FILEFORM || err == BASS_ERROR_CODEC) {
        // Formats FFmpeg does not know may belong to a plug-in.
        for (auto &p : loadedPlugins()) {
            if (!p.info || !p.info->decoder)
                continue;
            uint32_t rate = 0, chans = 0;
            void *dec = p.info->decoder->open(path.c_str(), &rate, &chans);
            if (!dec)
                continue;
            if (rate == 0 || chans == 0) {
                p.info->decoder->close(dec);
                continue;
            }
            st->src = std::make_unique<PluginPcm>(p.info, dec, int(rate), int(chans), opts.mono,
                                                  opts.floatSamples);
            break;
        }
    }
    if (!st->src) {
        setError(err);
        return 0;
    }
    st->filename = path;
    return finishStream(st, flags, device);
}

HSTREAM BASS_StreamCreateURL(const char *url, DWORD offset, DWORD flags, DOWNLOADPROC proc,
                             void *user)
{
    // The download callback is not offered: no caller asks for the raw bytes.
    (void)proc;
    (void)user;
    if (!url || !*url) {
        setError(BASS_ERROR_FILEOPEN);
        return 0;
    }
    if (offset != 0) {
        setError(BASS_ERROR_NOTAVAIL);
        return 0;
    }
    int device;
    if (!pickDevice(flags, device))
        return 0;
    auto st = std::make_shared<Stream>();
    st->cancelFlag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> g(g_urlMutex);
        urlFlags().insert(st->cancelFlag);
    }
    FfmpegSource::Options opts;
    opts.mono = (flags & BASS_SAMPLE_MONO) != 0;
    opts.floatSamples = (flags & BASS_SAMPLE_FLOAT) != 0;
    opts.netTimeoutMs = int(configValue(BASS_CONFIG_NET_TIMEOUT));
    opts.followPlaylist = configValue(BASS_CONFIG_NET_PLAYLIST) != 0;
    opts.cancel = st->cancelFlag.get();
    int err = BASS_ERROR_UNKNOWN;
    auto src = FfmpegSource::openUrl(url, opts, err);
    if (!src) {
        std::lock_guard<std::mutex> g(g_urlMutex);
        urlFlags().erase(st->cancelFlag);
        setError(err);
        return 0;
    }
    st->src = std::make_unique<FfmpegPcm>(std::move(src));
    st->filename = url;
    st->network = true;
    return finishStream(st, flags, device);
}

BOOL BASS_StreamFree(HSTREAM handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (ch->kind == Kind::Recording)
        stopRecording(std::static_pointer_cast<Recording>(ch));
    else
        freePlayChannel(asPlay(ch));
    setError(BASS_OK);
    return TRUE;
}

void BASS_StreamCancelAllURL()
{
    std::lock_guard<std::mutex> g(g_urlMutex);
    for (auto &f : urlFlags())
        f->store(true);
    setError(BASS_OK);
}

HSTREAM BASS_Split_StreamCreate(DWORD channel, DWORD flags, const int *chanmap)
{
    auto ch = getChannel(channel);
    if (!ch)
        return 0;
    if (ch->kind != Kind::Stream) {
        setError(BASS_ERROR_HANDLE);
        return 0;
    }
    auto src = std::static_pointer_cast<Stream>(ch);
    int srcChans, rate, sampleBytes;
    bool flt, decode;
    {
        std::lock_guard<std::mutex> g(src->m);
        srcChans = src->chans;
        rate = src->rate;
        flt = src->isFloat;
        sampleBytes = src->sampleBytes();
        decode = src->decode;
    }
    if (!decode) {
        setError(BASS_ERROR_DECODE);
        return 0;
    }
    std::vector<int> map;
    if (chanmap) {
        for (int i = 0; chanmap[i] >= 0; ++i) {
            if (chanmap[i] >= srcChans || i >= 32) {
                setError(BASS_ERROR_ILLPARAM);
                return 0;
            }
            map.push_back(chanmap[i]);
        }
        if (map.empty()) {
            setError(BASS_ERROR_ILLPARAM);
            return 0;
        }
    } else {
        for (int c = 0; c < srcChans; ++c)
            map.push_back(c);
    }
    int device;
    if (!pickDevice(flags, device))
        return 0;
    std::shared_ptr<SplitGroup> group;
    {
        std::lock_guard<std::mutex> g(src->srcMutex);
        if (!src->group) {
            src->group = std::make_shared<SplitGroup>();
            src->group->source = src;
            src->group->srcChans = srcChans;
            src->group->srcSampleBytes = sampleBytes;
        }
        group = src->group;
    }
    auto sp = std::make_shared<Split>();
    sp->kind = Kind::Split;
    sp->group = group;
    sp->map = map;
    sp->rate = rate;
    sp->chans = int(map.size());
    sp->isFloat = flt;
    sp->decode = (flags & BASS_STREAM_DECODE) != 0;
    sp->flags = flags & (BASS_STREAM_DECODE | BASS_SAMPLE_LOOP | 0xFF000000u);
    sp->device = device;
    const DWORD spk = flags & 0x30000000u;
    sp->speaker = spk == 0x10000000u ? 1 : (spk == 0x20000000u ? 2 : 0);
    {
        std::lock_guard<std::mutex> g(group->m);
        group->splits.push_back(sp);
    }
    registerObject(sp);
    setError(BASS_OK);
    return sp->handle;
}

// ---- Public: channels --------------------------------------------------------------------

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
                setError(BASS_ERROR_ENDED);
                return FALSE;
            }
        }
    }
    std::lock_guard<std::mutex> g(pc->m);
    if (pc->freed) {
        setError(BASS_ERROR_HANDLE);
        return FALSE;
    }
    if (pc->state == BASS_ACTIVE_STOPPED)
        pc->playGen++;
    pc->state = BASS_ACTIVE_PLAYING;
    pc->everPlayed = true;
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
        sp->buf.clear();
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

DWORD BASS_ChannelIsActive(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return BASS_ACTIVE_STOPPED;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    if (ch->freed)
        return BASS_ACTIVE_STOPPED;
    if (ch->kind != Kind::Recording) {
        auto *pc = static_cast<PlayChannel *>(ch.get());
        if (pc->decode)
            return pc->ended ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING;
        if (pc->state == BASS_ACTIVE_PLAYING && pc->stalled)
            return BASS_ACTIVE_STALLED;
    }
    return ch->state;
}

DWORD BASS_ChannelGetLevel(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    if (ch->kind != Kind::Recording && static_cast<PlayChannel *>(ch.get())->decode) {
        setError(BASS_ERROR_NOTAVAIL);
        return DWORD(-1);
    }
    if (ch->freed || ch->state == BASS_ACTIVE_STOPPED) {
        setError(BASS_ERROR_NOPLAY);
        return DWORD(-1);
    }
    setError(BASS_OK);
    if (ch->state == BASS_ACTIVE_PAUSED)
        return 0;
    return levelWordLocked(*ch);
}

DWORD BASS_ChannelFlags(HCHANNEL handle, DWORD flags, DWORD mask)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    // Only the loop flag can change on a live channel.
    const DWORD changeable = mask & BASS_SAMPLE_LOOP;
    ch->flags = (ch->flags & ~changeable) | (flags & changeable);
    setError(BASS_OK);
    return ch->flags;
}

BOOL BASS_ChannelGetInfo(HCHANNEL handle, BASS_CHANNELINFO *info)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (!info) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    info->freq = DWORD(ch->rate);
    info->chans = DWORD(ch->chans);
    info->flags = ch->flags | (ch->isFloat ? DWORD(BASS_SAMPLE_FLOAT) : 0u);
    info->ctype = ch->kind == Kind::Recording ? 0x10002u : (ch->kind == Kind::Split ? 0x10000u
                                                                                    : 0x10005u);
    info->origres = DWORD(ch->isFloat ? 32 : 16);
    info->plugin = 0;
    info->filename = nullptr;
    if (ch->kind == Kind::Stream)
        info->filename = static_cast<Stream *>(ch.get())->filename.c_str();
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelSetAttribute(HCHANNEL handle, DWORD attrib, float value)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    if (std::isnan(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        ch->volume = std::max(0.0f, value);
        ch->slide.active = false; // setting a value ends its slide
        break;
    case BASS_ATTRIB_PAN:
        ch->pan = std::clamp(value, -1.0f, 1.0f);
        break;
    case BASS_ATTRIB_FREQ:
        if (std::lrint(value) != ch->rate && value != 0) {
            setError(BASS_ERROR_NOTAVAIL);
            return FALSE;
        }
        break;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelGetAttribute(HCHANNEL handle, DWORD attrib, float *value)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (!value) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        *value = ch->currentVolumeLocked(Clock::now());
        break;
    case BASS_ATTRIB_PAN:
        *value = ch->pan;
        break;
    case BASS_ATTRIB_FREQ:
        *value = float(ch->rate);
        break;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelSlideAttribute(HCHANNEL handle, DWORD attrib, float value, DWORD time_ms)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (attrib != BASS_ATTRIB_VOL) {
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    if (std::isnan(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    const Clock::time_point now = Clock::now();
    value = std::max(0.0f, value);
    if (time_ms == 0) {
        // Set at once; a slide cut short this way has not completed, so no
        // slide sync fires for it.
        ch->volume = value;
        ch->slide.active = false;
        ch->slide.gen++;
        setError(BASS_OK);
        return TRUE;
    }
    ch->slide.from = ch->currentVolumeLocked(now);
    ch->slide.to = value;
    ch->slide.start = now;
    ch->slide.end = now + std::chrono::milliseconds(time_ms);
    ch->slide.active = true;
    const uint64_t gen = ++ch->slide.gen;
    std::weak_ptr<Channel> w = ch;
    // Runs on the scheduler thread when the slide is due to finish.
    schedulerAt(ch->slide.end, [w, gen, attrib] {
        auto c = w.lock();
        if (!c)
            return;
        std::lock_guard<std::mutex> lg(c->m);
        if (c->freed || !c->slide.active || c->slide.gen != gen)
            return;
        c->volume = c->slide.to;
        c->slide.active = false;
        postSyncsLocked(*c, BASS_SYNC_SLIDE, attrib);
    });
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelIsSliding(HCHANNEL handle, DWORD attrib)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    return (attrib == BASS_ATTRIB_VOL || attrib == 0) && ch->slide.active ? TRUE : FALSE;
}

QWORD BASS_ChannelGetLength(HCHANNEL handle, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    auto pc = asPlay(ch);
    if (mode != BASS_POS_BYTE || !pc) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    int64_t len = pc->lengthFrames();
    if (len < 0) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(pc->m);
    setError(BASS_OK);
    return QWORD(len) * QWORD(pc->frameBytes());
}

QWORD BASS_ChannelGetPosition(HCHANNEL handle, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    if (mode != BASS_POS_BYTE) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    if (ch->kind == Kind::Recording)
        return static_cast<Recording *>(ch.get())->delivered * QWORD(ch->frameBytes());
    return static_cast<PlayChannel *>(ch.get())->posFrames * QWORD(ch->frameBytes());
}

BOOL BASS_ChannelSetPosition(HCHANNEL handle, QWORD pos, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    auto pc = asPlay(ch);
    if (mode != BASS_POS_BYTE || !pc || !pc->seekable()) {
        setError(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    uint64_t frame;
    {
        std::lock_guard<std::mutex> g(pc->m);
        frame = pos / QWORD(pc->frameBytes());
    }
    int64_t len = pc->lengthFrames();
    if (len >= 0 && frame > uint64_t(len)) {
        setError(BASS_ERROR_POSITION);
        return FALSE;
    }
    if (!pc->seekTo(frame)) {
        setError(BASS_ERROR_POSITION);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(pc->m);
    pc->posFrames = frame;
    pc->ended = false;
    pc->playGen++;
    pc->cv.notify_all();
    setError(BASS_OK);
    return TRUE;
}

double BASS_ChannelBytes2Seconds(HCHANNEL handle, QWORD pos)
{
    auto ch = getChannel(handle);
    if (!ch)
        return -1;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    return double(pos / QWORD(ch->frameBytes())) / double(ch->rate);
}

QWORD BASS_ChannelSeconds2Bytes(HCHANNEL handle, double pos)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    if (!(pos >= 0) || pos > 1e9) {
        setError(BASS_ERROR_ILLPARAM);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    return QWORD(std::floor(pos * ch->rate)) * QWORD(ch->frameBytes());
}

DWORD BASS_ChannelGetData(HCHANNEL handle, void *buffer, DWORD length)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    if (ch->kind == Kind::Recording) {
        auto rec = std::static_pointer_cast<Recording>(ch);
        std::lock_guard<std::mutex> g(rec->m);
        std::lock_guard<std::mutex> cg(rec->cap->m);
        const uint64_t avail = rec->cap->head - std::min(rec->cap->head, rec->cursor);
        setError(BASS_OK);
        if ((length & 0x0FFFFFFF) == BASS_DATA_AVAILABLE)
            return DWORD(std::min<uint64_t>(avail * rec->frameBytes(), 0x7FFFFFFF));
        setError(BASS_ERROR_NOTAVAIL); // a recording's data goes to its callback
        return DWORD(-1);
    }
    auto pc = asPlay(ch);
    const bool wantFloat = (length & BASS_DATA_FLOAT) != 0;
    const DWORD bytes = length & 0x0FFFFFFF;
    int fb, chans;
    bool isFloat;
    {
        std::lock_guard<std::mutex> g(pc->m);
        if (!pc->decode) {
            setError(BASS_ERROR_NOTAVAIL);
            return DWORD(-1);
        }
        if (pc->ended || pc->freed) {
            setError(BASS_ERROR_ENDED);
            return DWORD(-1);
        }
        fb = pc->frameBytes();
        chans = pc->chans;
        isFloat = pc->isFloat;
    }
    if (!buffer) {
        setError(BASS_ERROR_ILLPARAM);
        return DWORD(-1);
    }
    const int outFb = wantFloat ? chans * 4 : fb;
    const long frames = long(bytes / DWORD(outFb));
    if (frames == 0) {
        setError(BASS_OK);
        return 0;
    }
    std::vector<uint8_t> tmp;
    void *dst = buffer;
    if (wantFloat && !isFloat) {
        tmp.resize(size_t(frames) * fb);
        dst = tmp.data();
    }
    long n;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    do {
        n = pc->pull(dst, frames);
    } while (n == -2 && Clock::now() < giveUp);
    std::lock_guard<std::mutex> g(pc->m);
    if (n <= 0) {
        pc->ended = true;
        postSyncsLocked(*pc, BASS_SYNC_END, 0);
        setError(BASS_ERROR_ENDED);
        return DWORD(-1);
    }
    if (dst != buffer) {
        const int16_t *s = static_cast<const int16_t *>(dst);
        float *d = static_cast<float *>(buffer);
        for (long i = 0; i < n * chans; ++i)
            d[i] = float(s[i]) / 32768.0f;
    }
    const QWORD from = pc->posFrames * QWORD(fb);
    pc->posFrames += uint64_t(n);
    postPositionSyncsLocked(*pc, from, pc->posFrames * QWORD(fb));
    setError(BASS_OK);
    return DWORD(n * outFb);
}

DWORD BASS_ChannelGetDevice(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    return DWORD(ch->device);
}

BOOL BASS_ChannelUpdate(HCHANNEL handle, DWORD length_ms)
{
    // Playback threads keep their buffers filled by themselves.
    (void)length_ms;
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    setError(BASS_OK);
    return TRUE;
}

// ---- Public: syncs --------------------------------------------------------------------------

HSYNC BASS_ChannelSetSync(HCHANNEL handle, DWORD type, QWORD param, SYNCPROC proc, void *user)
{
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    const DWORD base = type & ~BASS_SYNC_ONETIME;
    if (base != BASS_SYNC_POS && base != BASS_SYNC_END && base != BASS_SYNC_SLIDE &&
        base != BASS_SYNC_ENCODER_DIED) {
        setError(BASS_ERROR_ILLTYPE);
        return 0;
    }
    if (!proc) {
        setError(BASS_ERROR_ILLPARAM);
        return 0;
    }
    SyncEntry e;
    e.handle = newSyncHandle();
    e.type = base;
    e.oneTime = (type & BASS_SYNC_ONETIME) != 0;
    e.param = param;
    e.proc = proc;
    e.user = user;
    std::lock_guard<std::mutex> g(ch->m);
    ch->syncs.push_back(e);
    setError(BASS_OK);
    return e.handle;
}

BOOL BASS_ChannelRemoveSync(HCHANNEL handle, HSYNC sync)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    auto it = std::find_if(ch->syncs.begin(), ch->syncs.end(),
                           [&](const SyncEntry &e) { return e.handle == sync; });
    if (it == ch->syncs.end()) {
        setError(BASS_ERROR_HANDLE);
        return FALSE;
    }
    ch->syncs.erase(it);
    setError(BASS_OK);
    return TRUE;
}

// ---- Public: encoders -------------------------------------------------------------------------

HENCODE BASS_Encode_Start(HCHANNEL handle, const char *cmdline, DWORD flags, ENCODEPROC proc,
                          void *user)
{
    // The program writes its own file; its standard output is not collected,
    // so an ENCODEPROC is never called.
    (void)proc;
    (void)user;
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    if (!cmdline || !*cmdline) {
        setError(BASS_ERROR_ILLPARAM);
        return 0;
    }
    int rate, chans, bits;
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed) {
            setError(BASS_ERROR_HANDLE);
            return 0;
        }
        rate = ch->rate;
        chans = ch->chans;
        bits = ch->isFloat ? 32 : 16;
    }
    auto enc = std::make_shared<Encoder>();
    enc->kind = Kind::Encoder;
    enc->channel = ch;
    enc->channelHandle = handle;
    enc->paused = (flags & BASS_ENCODE_PAUSE) != 0;
    std::weak_ptr<Encoder> wenc = enc;
    std::weak_ptr<Channel> wch = ch;
    // Runs on the encoder's watcher thread when the program exits before its
    // input was closed.
    auto onDied = [wenc, wch] {
        DWORD eh = 0;
        if (auto e = wenc.lock()) {
            std::lock_guard<std::mutex> g(e->m);
            e->died = true;
            if (!e->stopped) {
                e->stopped = true;
                e->stoppedAt = Clock::now();
            }
            eh = e->handle;
        }
        if (auto c = wch.lock()) {
            std::lock_guard<std::mutex> g(c->m);
            if (!c->freed)
                postSyncsLocked(*c, BASS_SYNC_ENCODER_DIED, eh);
        }
    };
    // Registered first so the handle exists when an early death is reported.
    registerObject(enc);
    int err = BASS_ERROR_UNKNOWN;
    std::unique_ptr<EncoderProcess> p =
        EncoderProcess::start(cmdline, rate, chans, bits, err, onDied);
    if (!p) {
        unregisterObject(enc->handle);
        setError(err);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(enc->m);
        enc->proc = std::move(p);
    }
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed) {
            std::lock_guard<std::mutex> eg(enc->m);
            enc->stopped = true;
            enc->proc->closeInput();
        } else {
            ch->encoders.push_back(enc);
        }
    }
    // Its process and threads are let go of by the housekeeping once it has finished.
    ensureHousekeeping();
    setError(BASS_OK);
    return enc->handle;
}

BOOL BASS_Encode_Write(HENCODE handle, const void *buffer, DWORD length)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::lock_guard<std::mutex> g(enc->m);
    if (enc->stopped || !enc->proc) {
        setError(BASS_ERROR_ENDED);
        return FALSE;
    }
    if (!buffer && length) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    if (length && !enc->proc->write(buffer, length)) {
        setError(enc->proc->hasExited() ? BASS_ERROR_ENDED : BASS_ERROR_BUSY);
        return FALSE;
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Encode_Stop(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> g(enc->m);
        if (!enc->stopped) {
            enc->stopped = true;
            enc->stoppedAt = Clock::now();
            if (enc->proc)
                enc->proc->closeInput();
        }
        ch = enc->channel.lock();
    }
    if (ch) {
        std::lock_guard<std::mutex> g(ch->m);
        auto &v = ch->encoders;
        v.erase(std::remove(v.begin(), v.end(), enc), v.end());
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Encode_HasExited(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return TRUE;
    std::lock_guard<std::mutex> g(enc->m);
    setError(BASS_OK);
    return !enc->proc || enc->proc->hasExited() ? TRUE : FALSE;
}

BOOL BASS_Encode_WaitExit(HENCODE handle, DWORD timeout_ms)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::shared_ptr<EncoderProcess> p;
    {
        std::lock_guard<std::mutex> g(enc->m);
        p = enc->proc;
    }
    setError(BASS_OK);
    if (!p)
        return TRUE;
    if (p->waitExit(int(std::min<DWORD>(timeout_ms, 0x7FFFFFFF))))
        return TRUE;
    setError(BASS_ERROR_TIMEOUT);
    return FALSE;
}

DWORD BASS_Encode_IsActive(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return BASS_ACTIVE_STOPPED;
    std::lock_guard<std::mutex> g(enc->m);
    setError(BASS_OK);
    if (enc->stopped || !enc->proc || enc->proc->hasExited())
        return BASS_ACTIVE_STOPPED;
    return enc->paused ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING;
}
