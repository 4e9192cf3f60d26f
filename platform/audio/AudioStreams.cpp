// File and URL streams: their decoders (FFmpeg, or a plug-in for formats FFmpeg
// does not know), their creation and their freeing. A freed URL stream's read
// blocked on the network gives up at once through its cancel flag.
//
// A decoding URL stream that its owner frees while it still runs (a file
// rotation: stop, then start again) keeps its connection for a few seconds:
// opened again for the same URL with the same flags, it is the same stream
// under a new handle, so it continues with the next byte and its split
// streams with the next sample. Only after an outage (the stream ended) or
// once the hand-over window has passed is a new connection made.
//
// A URL stream that is let go of leaves its tail (what it delivered, see
// StreamJoin.h) under its last handle for a minute: QV_StreamCreateURLAfter
// hands it to the next connection, which skips what it holds.
#include "AudioCore.h"
#include "AudioPlugin.h"
#include "FfmpegSource.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace audiolayer {

namespace {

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
    int lastError() override { return m_s->lastError(); }
    int64_t airUs() override { return m_s->airUs(); }
    int64_t positionFrames() override { return m_s->sharedPosition(); }
    std::shared_ptr<const streamjoin::Tail> tail(int64_t undelivered) override
    {
        return m_s->tail(undelivered);
    }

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
std::mutex g_urlMutex; // guards urlFlags() and parkedStreams()
std::set<std::shared_ptr<std::atomic<bool>>> &urlFlags()
{
    static auto *s = new std::set<std::shared_ptr<std::atomic<bool>>>;
    return *s;
}

// How long a freed URL stream waits to be opened again.
constexpr auto kHandoverWindow = std::chrono::milliseconds(3000);
// The flags that must match for a freed URL stream to be taken again.
constexpr DWORD kReopenFlags = BASS_SAMPLE_MONO | BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;

struct Parked {
    std::shared_ptr<Stream> stream;
    Clock::time_point since;
};
// Freed URL streams waiting to be opened again, oldest first.
std::vector<Parked> &parkedStreams()
{
    static auto *v = new std::vector<Parked>;
    return *v;
}

// How long, and how many, the tails of closed URL streams are kept for a next connection.
constexpr auto kTailKeep = std::chrono::seconds(60);
constexpr size_t kTailCap = 64;

struct KeptTail {
    DWORD handle;
    std::shared_ptr<const streamjoin::Tail> tail;
    Clock::time_point since;
};
// Guarded by g_urlMutex; oldest first.
std::vector<KeptTail> &keptTails()
{
    static auto *v = new std::vector<KeptTail>;
    return *v;
}

void dropOldTailsLocked(Clock::time_point now)
{
    auto &v = keptTails();
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const KeptTail &k) { return now - k.since >= kTailKeep; }),
            v.end());
    if (v.size() > kTailCap)
        v.erase(v.begin(), v.begin() + long(v.size() - kTailCap));
}

// Keeps what a URL stream that is being closed delivered: the frames its source handed out,
// less those its splits had not taken yet.
void keepTail(Stream &st)
{
    int64_t undelivered = 0;
    if (auto group = st.group) {
        std::lock_guard<std::mutex> g(group->m);
        bool any = false;
        uint64_t furthest = 0;
        auto consider = [&](uint64_t cursor) {
            furthest = any ? std::max(furthest, cursor) : cursor;
            any = true;
        };
        for (const auto &w : group->splits)
            if (auto sp = w.lock())
                consider(sp->cursor);
        for (const auto &p : group->released)
            consider(p.cursor);
        for (size_t k = group->carryNext; k < group->carry.size(); ++k)
            consider(group->carry[k].cursor);
        if (any && furthest <= group->head)
            undelivered = int64_t(group->head - furthest);
    }
    std::shared_ptr<const streamjoin::Tail> tail;
    {
        std::lock_guard<std::mutex> g(st.srcMutex);
        if (st.src)
            tail = st.src->tail(undelivered);
    }
    if (!tail)
        return;
    std::lock_guard<std::mutex> g(g_urlMutex);
    const Clock::time_point now = Clock::now();
    dropOldTailsLocked(now);
    keptTails().push_back(KeptTail{st.handle, std::move(tail), now});
}

std::shared_ptr<const streamjoin::Tail> keptTailOf(DWORD handle)
{
    std::lock_guard<std::mutex> g(g_urlMutex);
    dropOldTailsLocked(Clock::now());
    for (const KeptTail &k : keptTails())
        if (k.handle == handle)
            return k.tail;
    return nullptr;
}

} // namespace

// ---- Stream ------------------------------------------------------------------------

long Stream::pull(void *dst, long frames)
{
    std::lock_guard<std::mutex> g(srcMutex);
    if (!src)
        return -1;
    const long n = src->read(dst, frames);
    if (n < 0)
        srcError = src->lastError();
    return n;
}

int Stream::sourceEndError()
{
    std::lock_guard<std::mutex> g(srcMutex);
    return srcError != BASS_OK ? srcError : BASS_ERROR_ENDED;
}

bool Stream::seekable()
{
    if (network)
        return false;
    {
        std::lock_guard<std::mutex> g(m);
        if (group)
            return false;
    }
    std::lock_guard<std::mutex> g(srcMutex);
    return src && !src->isNetwork();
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

namespace {

// Keeps a running decoding URL stream that its owner frees, for the next
// opening of its URL. False when it is not to be kept: not a decoding URL
// stream, ended, or with split streams still on it.
bool parkStream(const std::shared_ptr<Stream> &st)
{
    if (!st->network || !st->decode)
        return false;
    std::shared_ptr<SplitGroup> group;
    {
        std::lock_guard<std::mutex> g(st->m);
        if (st->freed || st->ended)
            return false;
        group = st->group;
    }
    if (group) {
        std::lock_guard<std::mutex> g(group->m);
        if (group->ended || !group->splits.empty())
            return false;
        // The splits freed last take up their places again, in creation order.
        auto &r = group->released;
        std::sort(r.begin(), r.end());
        group->carry.clear();
        group->carryNext = 0;
        for (const auto &e : r)
            group->carry.push_back(e);
        r.clear();
        group->nextOrdinal = 0;
    }
    {
        std::lock_guard<std::mutex> g(st->m);
        st->state = BASS_ACTIVE_STOPPED;
        detachEncodersLocked(*st);
        st->syncs.clear();
    }
    unregisterObject(st->handle);
    {
        std::lock_guard<std::mutex> g(g_urlMutex);
        parkedStreams().push_back(Parked{st, Clock::now()});
    }
    // The housekeeping lets it go once the window has passed.
    ensureHousekeeping();
    return true;
}

// A freed URL stream of this URL and flags, still within the hand-over window;
// null when there is none. The oldest is taken first.
std::shared_ptr<Stream> takeParked(const std::string &url, DWORD flags)
{
    std::lock_guard<std::mutex> g(g_urlMutex);
    auto &v = parkedStreams();
    const Clock::time_point now = Clock::now();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->stream->filename == url && it->stream->openFlags == (flags & kReopenFlags) &&
            now - it->since < kHandoverWindow) {
            auto st = it->stream;
            v.erase(it);
            return st;
        }
    }
    return nullptr;
}

void releasePlayChannel(const std::shared_ptr<PlayChannel> &ch)
{
    std::shared_ptr<SplitGroup> group;
    {
        std::unique_lock<std::mutex> lk(ch->m);
        if (ch->freed)
            return;
        ch->freed = true;
        ch->state = BASS_ACTIVE_STOPPED;
        detachEncodersLocked(*ch);
        ch->syncs.clear();
        ch->cv.notify_all();
        // No callback of the channel runs once it is freed.
        waitForSyncLocked(*ch, lk, 0);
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
        if (st->network)
            keepTail(*st);
        group = st->group;
        if (group) {
            std::lock_guard<std::mutex> g(group->m);
            group->cv.notify_all();
        }
    } else if (ch->kind == Kind::Split) {
        auto sp = std::static_pointer_cast<Split>(ch);
        std::lock_guard<std::mutex> g(sp->group->m);
        releaseSplitLocked(*sp->group, *sp);
    }
}

} // namespace

void freePlayChannel(const std::shared_ptr<PlayChannel> &ch)
{
    if (ch->kind == Kind::Stream && parkStream(std::static_pointer_cast<Stream>(ch)))
        return;
    releasePlayChannel(ch);
}

// Runs on the scheduler thread, once a second.
void housekeepStreams()
{
    std::vector<std::shared_ptr<Stream>> gone;
    {
        std::lock_guard<std::mutex> g(g_urlMutex);
        auto &v = parkedStreams();
        const Clock::time_point now = Clock::now();
        for (auto it = v.begin(); it != v.end();) {
            if (now - it->since >= kHandoverWindow) {
                gone.push_back(it->stream);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closing a connection may take a moment: outside the lock.
    for (auto &st : gone)
        releasePlayChannel(st);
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

} // namespace audiolayer

using namespace audiolayer;

namespace {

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

BOOL BASS_StreamURLSchemeSupported(const char *url)
{
    return url && FfmpegSource::isStreamUrl(url) ? TRUE : FALSE;
}

namespace
{

HSTREAM createUrl(const char *url, DWORD offset, DWORD flags, HSTREAM previous)
{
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
    if (flags & BASS_STREAM_DECODE) {
        if (auto st = takeParked(url, flags)) {
            // Freed a moment ago: the same connection, under a new handle.
            {
                std::lock_guard<std::mutex> g(st->m);
                st->device = device;
            }
            registerObject(st);
            setError(BASS_OK);
            return st->handle;
        }
    }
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
    opts.readTimeoutMs = int(configValue(BASS_CONFIG_NET_READTIMEOUT));
    opts.followPlaylist = configValue(BASS_CONFIG_NET_PLAYLIST) != 0;
    opts.cancel = st->cancelFlag.get();
    if (previous)
        opts.after = keptTailOf(previous);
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
    st->openFlags = flags & kReopenFlags;
    return finishStream(st, flags, device);
}

} // namespace

HSTREAM BASS_StreamCreateURL(const char *url, DWORD offset, DWORD flags, DOWNLOADPROC proc,
                             void *user)
{
    // The download callback is not offered: no caller asks for the raw bytes.
    (void)proc;
    (void)user;
    return createUrl(url, offset, flags, 0);
}

HSTREAM QV_StreamCreateURLAfter(const char *url, DWORD flags, HSTREAM previous)
{
    return createUrl(url, 0, flags, previous);
}

int64_t QV_ChannelGetAirTime(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    std::shared_ptr<Stream> st;
    uint64_t frame = 0;
    if (ch->kind == Kind::Stream) {
        st = std::static_pointer_cast<Stream>(ch);
    } else if (ch->kind == Kind::Split) {
        auto sp = std::static_pointer_cast<Split>(ch);
        std::lock_guard<std::mutex> g(sp->group->m);
        st = sp->group->source.lock();
        frame = sp->cursor;
    }
    if (!st || !st->network) {
        setError(BASS_ERROR_NOTAVAIL);
        return 0;
    }
    // Not under srcMutex, which a read blocked on the network holds: the source answers
    // these from any thread, and is there for as long as the stream.
    const int64_t air = st->src ? st->src->airUs() : 0;
    int rate;
    {
        std::lock_guard<std::mutex> g(st->m);
        rate = st->rate;
    }
    if (ch->kind == Kind::Stream && st->src)
        frame = uint64_t(st->src->positionFrames());
    if (!air || rate <= 0) {
        setError(BASS_ERROR_NOTAVAIL);
        return 0;
    }
    setError(BASS_OK);
    return (air + int64_t(frame * 1000000 / uint64_t(rate))) / 1000;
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
