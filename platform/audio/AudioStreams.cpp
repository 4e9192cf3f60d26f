// File and URL streams: their decoders (FFmpeg, or a plug-in for formats FFmpeg
// does not know), their creation and their freeing. A freed URL stream's read
// blocked on the network gives up at once through its cancel flag.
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
