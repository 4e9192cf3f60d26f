// FFmpeg-backed decoder for the audio layer's file and URL streams.
#include "FfmpegSource.h"

#include "AudioLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Everything a URL stream may reach: the web and the layers under it. No
// file:, pipe:, data: or other local access, whatever a playlist or a
// redirect says.
constexpr const char *kNetProtocols = "http,https,tls,tcp";
constexpr int kMaxPlaylistDepth = 4;
constexpr int kMaxPlaylistBytes = 64 * 1024;
// Live streams: probing stops early so a station opens in a fraction of a
// second instead of FFmpeg's default of several seconds of audio.
constexpr int64_t kNetProbeBytes = 32 * 1024;
constexpr int64_t kNetAnalyzeUs = 300000;
constexpr int kMaxDecodeErrors = 200;
constexpr double kSeekPrerollSeconds = 0.15;
constexpr const char *kUserAgent = "Quorvane/5.0";
// A live stream's opening reads its server's burst up to where the audio comes in real time:
// when its first frame went on air shows once the arrivals stop running ahead of the clock for
// this long. It reads no longer than kReadAheadMaxMs nor more than kReadAheadMaxSeconds of
// audio.
constexpr int64_t kLiveEdgeQuietUs = 200000;
constexpr int64_t kLiveEdgeStepUs = 5000;
constexpr int64_t kReadAheadMaxMs = 3000;
// A burst that reaches back further than a connection's tail could not be matched anyway.
constexpr int kReadAheadMaxSeconds = streamjoin::kTailSeconds + 5;

// The HTTP requests FFmpeg makes on this thread while it is set (its debug log names each
// one): how many redirects an opening followed.
thread_local int *t_httpRequests = nullptr;

void logCallback(void *avcl, int level, const char *fmt, va_list vl)
{
    if (t_httpRequests && fmt && std::strncmp(fmt, "request: ", 9) == 0)
        ++*t_httpRequests;
    av_log_default_callback(avcl, level, fmt, vl);
}

struct CountRequests {
    int count = 0;
    CountRequests() { t_httpRequests = &count; }
    ~CountRequests() { t_httpRequests = nullptr; }
};

int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void initFfmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        avformat_network_init();
        // Keep FFmpeg's chatter about stream glitches out of the program's
        // output unless the host chose a level itself; failures reach the
        // callers as error codes.
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_FATAL);
        // What is printed stays as the level says; the callback only counts requests.
        av_log_set_callback(&logCallback);
    });
}

struct Dict {
    AVDictionary *d = nullptr;
    ~Dict() { av_dict_free(&d); }
    void set(const char *key, const std::string &value) { av_dict_set(&d, key, value.c_str(), 0); }
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// The scheme of an absolute URL in lower case, or "" when there is none.
std::string schemeOf(const std::string &url)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.'))
            return {};
    }
    if (!std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    return lower(url.substr(0, colon));
}

bool isWebUrl(const std::string &url)
{
    const std::string s = schemeOf(url);
    return (s == "http" || s == "https") && url.compare(s.size(), 3, "://") == 0;
}

// Resolves a playlist entry against the playlist's own URL.
std::string resolveUrl(const std::string &base, const std::string &ref)
{
    if (!schemeOf(ref).empty())
        return ref;
    const std::string scheme = schemeOf(base);
    const size_t hostStart = scheme.size() + 3;
    if (ref.compare(0, 2, "//") == 0)
        return scheme + ":" + ref;
    size_t pathStart = base.find('/', hostStart);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (!ref.empty() && ref[0] == '/')
        return origin + ref;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    path = path.substr(0, path.rfind('/') + 1);
    return origin + path + ref;
}

// Extension of the URL's path in lower case ("" when none).
std::string urlExtension(const std::string &url)
{
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return lower(path.substr(dot + 1));
}

enum class Kind { Stream, Pls, M3u };

Kind classify(const std::string &mime, const std::string &ext, const uint8_t *head, int n)
{
    std::string text(reinterpret_cast<const char *>(head), n > 0 ? n : 0);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    text = lower(trim(text));
    if (text.compare(0, 10, "[playlist]") == 0)
        return Kind::Pls;
    if (text.compare(0, 7, "#extm3u") == 0)
        return Kind::M3u;
    if (mime == "audio/x-scpls" || mime == "application/pls+xml" || mime == "audio/scpls")
        return Kind::Pls;
    if (mime == "audio/x-mpegurl" || mime == "audio/mpegurl" || mime == "application/x-mpegurl" ||
        mime == "application/vnd.apple.mpegurl")
        return Kind::M3u;
    if (mime.compare(0, 6, "audio/") == 0 || mime == "application/ogg")
        return Kind::Stream;
    if (ext == "pls")
        return Kind::Pls;
    if (ext == "m3u" || ext == "m3u8")
        return Kind::M3u;
    return Kind::Stream;
}

// The first stream URL of a playlist, or "" when it names none.
std::string firstPlaylistEntry(const std::string &body, Kind kind)
{
    std::string best;
    long bestIndex = -1;
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = body.size();
        std::string line = trim(body.substr(at, end - at));
        at = end + 1;
        if (line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line = trim(line.substr(3));
        if (line.empty())
            continue;
        if (kind == Kind::M3u) {
            if (line[0] != '#')
                return line;
            continue;
        }
        // .pls: FileN=URL; the lowest N is the first entry.
        size_t eq = line.find('=');
        if (eq == std::string::npos || lower(line.substr(0, 4)) != "file")
            continue;
        char *stop = nullptr;
        const std::string num = line.substr(4, eq - 4);
        long index = std::strtol(num.c_str(), &stop, 10);
        if (num.empty() || *stop != '\0')
            continue;
        std::string url = trim(line.substr(eq + 1));
        if (!url.empty() && (bestIndex < 0 || index < bestIndex)) {
            best = url;
            bestIndex = index;
        }
    }
    return best;
}

// A demuxer chosen up front spares the probing of a live stream, which would
// otherwise wait for seconds of audio.
const AVInputFormat *streamFormat(const std::string &mime, const std::string &ext,
                                  const uint8_t *h, int n)
{
    const char *name = nullptr;
    if (n >= 4 && std::memcmp(h, "OggS", 4) == 0)
        name = "ogg";
    else if (n >= 4 && std::memcmp(h, "fLaC", 4) == 0)
        name = "flac";
    else if (n >= 4 && std::memcmp(h, "RIFF", 4) == 0)
        name = "wav";
    else if (n >= 2 && h[0] == 0xFF && (h[1] & 0xF6) == 0xF0)
        name = "aac"; // ADTS
    else if (n >= 3 && (std::memcmp(h, "ID3", 3) == 0 ||
                        (h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && (h[1] & 0x06) != 0)))
        name = "mp3";
    else if (mime == "audio/mpeg" || mime == "audio/mp3" || mime == "audio/mpeg3" ||
             mime == "audio/x-mpeg" || mime == "audio/mpg")
        name = "mp3";
    else if (mime == "audio/aac" || mime == "audio/aacp" || mime == "audio/x-aac" ||
             mime == "audio/x-aacp")
        name = "aac";
    else if (mime == "application/ogg" || mime == "audio/ogg" || mime == "audio/x-ogg" ||
             mime == "audio/vorbis" || mime == "audio/opus")
        name = "ogg";
    else if (mime == "audio/flac" || mime == "audio/x-flac")
        name = "flac";
    else if (ext == "mp3")
        name = "mp3";
    else if (ext == "aac")
        name = "aac";
    else if (ext == "ogg" || ext == "oga" || ext == "opus")
        name = "ogg";
    else if (ext == "flac")
        name = "flac";
    return name ? av_find_input_format(name) : nullptr;
}

// The length of the ADTS frame whose header begins at `p` (0: none), and the header's
// format fields, which every frame of a stream repeats.
int adtsFrame(const uint8_t *p, int n, uint32_t &format)
{
    if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0 || ((p[2] >> 2) & 0x0F) >= 13)
        return 0;
    const int length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    format = (uint32_t(p[1]) << 16) | (uint32_t(p[2] & 0xFD) << 8) | (p[3] & 0xC0);
    return length >= 7 ? length : 0;
}

// Where the first whole ADTS frame begins in `buf`: a header that the next frame's header
// confirms. -1 when none shows in it.
int adtsSync(const uint8_t *buf, int n)
{
    for (int i = 0; i + 7 <= n; ++i) {
        uint32_t f1 = 0, f2 = 0;
        const int len = adtsFrame(buf + i, n - i, f1);
        if (len && i + len + 7 <= n && adtsFrame(buf + i + len, n - i - len, f2) && f1 == f2)
            return i;
    }
    return -1;
}

// The first bytes of a stream carry an audio format's own mark.
bool audioSignature(const uint8_t *h, int n)
{
    return (n >= 4 && (std::memcmp(h, "OggS", 4) == 0 || std::memcmp(h, "fLaC", 4) == 0 ||
                       std::memcmp(h, "RIFF", 4) == 0)) ||
           (n >= 3 && std::memcmp(h, "ID3", 3) == 0) ||
           (n >= 2 && h[0] == 0xFF && (h[1] & 0xE0) == 0xE0);
}

// A web page, a feed or a message where a stream was expected: the server says it is text,
// or it begins as markup does, and nothing in its first bytes is audio.
bool looksLikeText(const std::string &mime, const uint8_t *h, int n)
{
    if (audioSignature(h, n))
        return false;
    if (mime.compare(0, 5, "text/") == 0 || mime == "application/xhtml+xml" ||
        mime == "application/xml" || mime == "application/json" || mime == "application/javascript")
        return true;
    int i = 0;
    if (n >= 3 && std::memcmp(h, "\xEF\xBB\xBF", 3) == 0)
        i = 3;
    while (i < n && std::isspace(h[i]))
        ++i;
    return i < n && h[i] == '<';
}

std::string ioStringOption(AVIOContext *io, const char *name)
{
    uint8_t *value = nullptr;
    std::string out;
    if (av_opt_get(io, name, AV_OPT_SEARCH_CHILDREN, &value) >= 0 && value)
        out = reinterpret_cast<const char *>(value);
    av_free(value);
    return out;
}

// What an MP3's first frame declares for gapless playback: LAME's Info (CBR) or Xing (VBR)
// frame with its extension, as LAME and FFmpeg's own muxer write it, holds the number of audio
// frames and the encoder's delay and padding in samples.
struct Mp3Gapless {
    int64_t frames = 0;
    int samplesPerFrame = 0;
    int sampleRate = 0;
    int startPad = 0;
    int endPad = 0;
};

// The MPEG audio decoder's own delay, which the demuxer skips with the encoder's.
constexpr int kMp3DecoderDelay = 529;

// Reads the tag at the head of an MP3 file; false when there is none.
bool readMp3Gapless(const std::string &path, Mp3Gapless &out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto readAt = [fd](off_t at, size_t n) {
        std::vector<uint8_t> bytes(n);
        const ssize_t got = ::pread(fd, bytes.data(), n, at);
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    };
    // Past any ID3v2 tags (10 bytes, a sync-safe size, and a footer when flagged).
    off_t at = 0;
    for (;;) {
        const std::vector<uint8_t> id3 = readAt(at, 10);
        if (id3.size() < 10 || std::memcmp(id3.data(), "ID3", 3) != 0)
            break;
        const off_t size = (off_t(id3[6] & 0x7F) << 21) | (off_t(id3[7] & 0x7F) << 14) |
                           (off_t(id3[8] & 0x7F) << 7) | off_t(id3[9] & 0x7F);
        at += 10 + size + ((id3[5] & 0x10) ? 10 : 0);
    }
    // The first frame, allowing for some junk before it as the demuxer does.
    const std::vector<uint8_t> head = readAt(at, 64 * 1024);
    ::close(fd);
    static const int kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    for (size_t i = 0; i + 4 <= head.size(); ++i) {
        const uint8_t *h = head.data() + i;
        const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int rateIndex = (h[2] >> 2) & 3;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || ((h[1] >> 1) & 3) != 1 ||
            (h[2] >> 4) == 15 || rateIndex == 3)
            continue;
        const bool mpeg1 = version == 3;
        const bool mono = (h[3] >> 6) == 3;
        // The tag follows the header and the side information.
        const size_t tag = i + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
        const auto be = [&](size_t from, int bytes) {
            uint32_t v = 0;
            for (int b = 0; b < bytes; ++b)
                v = (v << 8) | head[from + size_t(b)];
            return v;
        };
        if (tag + 8 > head.size() ||
            (std::memcmp(&head[tag], "Xing", 4) != 0 && std::memcmp(&head[tag], "Info", 4) != 0))
            return false;
        const uint32_t flags = be(tag + 4, 4);
        size_t next = tag + 8;
        int64_t frames = 0;
        if (flags & 1) {
            if (next + 4 > head.size())
                return false;
            frames = be(next, 4);
            next += 4;
        }
        next += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        // The encoder's name (9 bytes), then 12 bytes of other settings, then the delays: 12
        // bits of start and 12 of end padding.
        if (next + 24 > head.size())
            return false;
        const bool known = std::memcmp(&head[next], "LAME", 4) == 0 ||
                           std::memcmp(&head[next], "Lavf", 4) == 0 ||
                           std::memcmp(&head[next], "Lavc", 4) == 0;
        if (!known || frames <= 0)
            return false;
        const uint32_t delays = be(next + 21, 3);
        out.frames = frames;
        out.samplesPerFrame = mpeg1 ? 1152 : 576;
        out.sampleRate = kRates[version][rateIndex];
        out.startPad = int(delays >> 12);
        out.endPad = int(delays & 0xFFF);
        return true;
    }
    return false;
}

// The number of samples an MP3 file decodes to, from its tag, or -1 when it declares none. Only
// when the demuxer has taken the same tag (it then starts the stream after the encoder's and
// the decoder's delay, which it skips) does the count hold; it then leaves out the padding at
// the end that the demuxer drops as well.
int64_t mp3DeclaredLength(const std::string &path, const AVStream *st, int rate)
{
    Mp3Gapless tag;
    if (st->codecpar->codec_id != AV_CODEC_ID_MP3 || !readMp3Gapless(path, tag) ||
        tag.sampleRate != rate || st->start_time == AV_NOPTS_VALUE)
        return -1;
    const int64_t skipped = av_rescale_q(st->start_time, st->time_base, AVRational{1, rate});
    const int64_t total = tag.frames * tag.samplesPerFrame;
    if (skipped != tag.startPad + kMp3DecoderDelay ||
        (st->duration > 0 && st->duration != AV_NOPTS_VALUE &&
         av_rescale_q(st->duration, st->time_base, AVRational{1, rate}) != total))
        return -1;
    // What lies past the padding that the decoder's delay pushes out is dropped at the end.
    const int64_t dropped = std::max(0, tag.endPad - kMp3DecoderDelay);
    const int64_t length = total - skipped - dropped;
    return length > 0 ? length : -1;
}

} // namespace

FfmpegSource::~FfmpegSource()
{
    releaseAhead();
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_dec);
    avformat_close_input(&m_fmt);
    if (m_customIo)
        avio_closep(&m_customIo);
}

// Runs inside FFmpeg's blocking calls on the caller's thread.
int FfmpegSource::interruptCallback(void *opaque)
{
    auto *self = static_cast<FfmpegSource *>(opaque);
    if (self->m_cancel && self->m_cancel->load(std::memory_order_relaxed)) {
        self->m_interrupt = Interrupt::Cancelled;
        return 1;
    }
    const int64_t now = self->m_deadlineUs || self->m_noAudioDeadlineUs ? av_gettime_relative() : 0;
    // Bytes that keep coming and give no audio: the read is given up once the stream had its
    // time; a server that sends nothing at all times out instead.
    if (self->m_noAudioDeadlineUs && now > self->m_noAudioDeadlineUs && self->m_customIo &&
        self->m_customIo->bytes_read > self->m_bytesAtAnswer) {
        self->m_interrupt = Interrupt::NoAudio;
        return 1;
    }
    if (self->m_deadlineUs && now > self->m_deadlineUs) {
        self->m_interrupt = Interrupt::TimedOut;
        return 1;
    }
    return 0;
}

void FfmpegSource::armDeadline(int ms)
{
    // m_interrupt stays as it is once set: FFmpeg keeps the aborted read's
    // error in its I/O context and returns it again later.
    m_deadlineUs = av_gettime_relative() + int64_t(ms) * 1000;
}

void FfmpegSource::disarmDeadline()
{
    m_deadlineUs = 0;
}

int FfmpegSource::mapError(int e) const
{
    if (m_interrupt == Interrupt::Cancelled)
        return BASS_ERROR_NONET;
    if (m_interrupt == Interrupt::NoAudio)
        return BASS_ERROR_DECODE;
    if (m_interrupt == Interrupt::TimedOut || e == AVERROR(ETIMEDOUT))
        return BASS_ERROR_TIMEOUT;
    switch (e) {
    case AVERROR_EXIT:
        return BASS_ERROR_NONET;
    case AVERROR(ENOMEM):
        return BASS_ERROR_MEM;
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
    case AVERROR(ENOENT):
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EISDIR):
        return BASS_ERROR_FILEOPEN;
    case AVERROR_PROTOCOL_NOT_FOUND:
        return BASS_ERROR_ILLPARAM;
    case AVERROR_DECODER_NOT_FOUND:
        return BASS_ERROR_CODEC;
    case AVERROR_INVALIDDATA:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_EOF:
        return BASS_ERROR_FILEFORM;
    case AVERROR(EINVAL):
        // FFmpeg's answer to a protocol outside the allowed list.
        return m_network ? BASS_ERROR_ILLPARAM : BASS_ERROR_FILEFORM;
    default:
        return m_network ? BASS_ERROR_NONET : BASS_ERROR_FILEOPEN;
    }
}

std::unique_ptr<FfmpegSource> FfmpegSource::openFile(const std::string &path, const Options &opts,
                                                     int &bassError)
{
    initFfmpeg();
    bassError = BASS_OK;
    struct stat sb {};
    if (path.empty() || ::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        bassError = BASS_ERROR_FILEOPEN;
        return nullptr;
    }
    std::unique_ptr<FfmpegSource> src(new FfmpegSource);
    src->m_mono = opts.mono;
    src->m_float = opts.floatSamples;
    src->m_cancel = opts.cancel;
    src->m_location = path;

    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt) {
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }
    fmt->interrupt_callback = {&FfmpegSource::interruptCallback, src.get()};
    // Room for the seek index of a long file (an entry per packet: an hour of MP3 takes 3 MB).
    // Past the default of 1 MB FFmpeg thins the index out, and every packet read again after a
    // seek is then inserted back into the middle of it, one large move each.
    fmt->max_index_size = 64u << 20;
    // The name is a path, never a protocol ("pipe:", "concat:", "http:" ...),
    // and nothing the file refers to may leave the local disk.
    Dict o;
    o.set("protocol_whitelist", "file");
    const std::string url = "file:" + path;
    int r = avformat_open_input(&fmt, url.c_str(), nullptr, &o.d);
    if (r < 0) {
        // avformat_open_input frees the context on failure.
        bassError = src->mapError(r);
        return nullptr;
    }
    src->m_fmt = fmt;
    if (!src->openDecoder(true, bassError))
        return nullptr;

    const AVStream *st = fmt->streams[src->m_streamIndex];
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
        src->m_length = av_rescale_q(st->duration, st->time_base, AVRational{1, src->m_rate});
    else if (fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE)
        src->m_length = av_rescale(fmt->duration, src->m_rate, AV_TIME_BASE);
    // The container's duration of an MP3 counts the encoder's delay and padding, which the
    // decoder leaves out: the length is what the file declares it decodes to.
    if (const int64_t declared = mp3DeclaredLength(path, st, src->m_rate); declared > 0)
        src->m_length = declared;
    // AAC in MP4 that declares its length (FFmpeg skips the priming the same tag gives) ends
    // there, inside its last frame: the rest is the encoder's padding.
    const AVDictionaryEntry *gapless = av_dict_get(fmt->metadata, "iTunSMPB", nullptr, 0);
    unsigned priming = 0, padding = 0;
    unsigned long long samples = 0;
    if (gapless && st->codecpar->codec_id == AV_CODEC_ID_AAC &&
        std::sscanf(gapless->value, "%*x %x %x %llx", &priming, &padding, &samples) == 3 &&
        samples > 0 && st->codecpar->sample_rate > 0) {
        src->m_declaredLength =
            av_rescale(int64_t(samples), src->m_rate, st->codecpar->sample_rate);
        if (src->m_length > src->m_declaredLength)
            src->m_length = src->m_declaredLength;
    }
    if (opts.prescan) {
        r = src->prescanLength();
        if (r < 0) {
            bassError = src->m_error;
            return nullptr;
        }
    }
    src->m_error = BASS_OK;
    return src;
}

bool FfmpegSource::isStreamUrl(const std::string &url)
{
    return isWebUrl(lower(schemeOf(url)) + url.substr(schemeOf(url).size()));
}

std::unique_ptr<FfmpegSource> FfmpegSource::openUrl(const std::string &url, const Options &opts,
                                                    int &bassError)
{
    initFfmpeg();
    bassError = BASS_OK;
    std::unique_ptr<FfmpegSource> src(new FfmpegSource);
    src->m_network = true;
    src->m_mono = opts.mono;
    src->m_float = opts.floatSamples;
    src->m_cancel = opts.cancel;
    src->m_timeoutMs = opts.netTimeoutMs > 0 ? opts.netTimeoutMs : 5000;
    src->m_readTimeoutMs = src->m_timeoutMs; // while opening
    const std::string timeoutUs = std::to_string(int64_t(src->m_timeoutMs) * 1000);
    const AVIOInterruptCB cb{&FfmpegSource::interruptCallback, src.get()};

    // FFmpeg names its protocols in lower case only.
    std::string current = lower(schemeOf(url)) + url.substr(schemeOf(url).size());
    std::string finalUrl;
    const AVInputFormat *ifmt = nullptr;
    int redirectsLeft = kMaxRedirects;
    for (int depth = 0;; ++depth) {
        if (!isWebUrl(current)) {
            bassError = BASS_ERROR_ILLPARAM;
            return nullptr;
        }
        Dict o;
        o.set("protocol_whitelist", kNetProtocols);
        o.set("timeout", timeoutUs);    // tcp: connect and socket I/O
        o.set("rw_timeout", timeoutUs); // any protocol: one read or write
        o.set("icy", "1");              // ask for ICY metadata and strip it
        // A live stream that the server closes has ended; FFmpeg must not
        // quietly dial again behind our back.
        o.set("reconnect", "0");
        o.set("reconnect_streamed", "0");
        o.set("reconnect_at_eof", "0");
        o.set("user_agent", kUserAgent);
        // FFmpeg does not check a server's certificate unless told to.
        o.set("tls_verify", "1");
        // A redirect loop is a failure of its own, not something to follow for long.
        o.set("max_redirects", std::to_string(redirectsLeft));

        AVIOContext *io = nullptr;
        src->armDeadline(src->m_timeoutMs);
        int r;
        int requests;
        {
            CountRequests counted;
            r = avio_open2(&io, current.c_str(), AVIO_FLAG_READ, &cb, &o.d);
            requests = counted.count;
        }
        src->disarmDeadline();
        if (r < 0) {
            // FFmpeg says EIO when it ran out of redirects, as when a name does not resolve:
            // the requests it made tell the two apart.
            bassError = r == AVERROR(EIO) && requests > redirectsLeft ? BASS_ERROR_FILEOPEN
                                                                      : src->mapError(r);
            return nullptr;
        }
        redirectsLeft = std::max(0, redirectsLeft - std::max(0, requests - 1));
        finalUrl = ioStringOption(io, "location");
        if (finalUrl.empty())
            finalUrl = current;
        if (!isWebUrl(finalUrl)) {
            avio_closep(&io);
            bassError = BASS_ERROR_ILLPARAM;
            return nullptr;
        }
        std::string mime = lower(ioStringOption(io, "mime_type"));
        mime = trim(mime.substr(0, mime.find(';')));
        const std::string ext = urlExtension(finalUrl);

        // A look at the first bytes tells a playlist from audio when the
        // server's type or the name says nothing useful.
        uint8_t head[16];
        src->armDeadline(src->m_timeoutMs);
        int n = avio_read(io, head, sizeof head);
        src->disarmDeadline();
        if (n < 0 && n != AVERROR_EOF) {
            bassError = src->mapError(n);
            avio_closep(&io);
            return nullptr;
        }
        n = std::max(n, 0);
        if (avio_seek(io, 0, SEEK_SET) < 0) {
            avio_closep(&io);
            bassError = BASS_ERROR_FILEFORM;
            return nullptr;
        }
        const Kind kind = classify(mime, ext, head, n);
        if (kind == Kind::Stream) {
            if (looksLikeText(mime, head, n)) {
                avio_closep(&io);
                bassError = BASS_ERROR_FILEFORM;
                return nullptr;
            }
            src->m_customIo = io;
            ifmt = streamFormat(mime, ext, head, n);
            if (ifmt && std::strcmp(ifmt->name, "aac") == 0 && !src->skipToAdtsFrame()) {
                bassError = src->m_error ? src->m_error : BASS_ERROR_FILEFORM;
                return nullptr;
            }
            break;
        }
        if (!opts.followPlaylist || depth >= kMaxPlaylistDepth) {
            avio_closep(&io);
            bassError = BASS_ERROR_FILEFORM;
            return nullptr;
        }
        std::string body;
        std::vector<uint8_t> chunk(4096);
        src->armDeadline(src->m_timeoutMs);
        while (body.size() < size_t(kMaxPlaylistBytes)) {
            int got = avio_read(io, chunk.data(), int(chunk.size()));
            if (got <= 0) {
                if (got != AVERROR_EOF && got < 0 && body.empty()) {
                    src->disarmDeadline();
                    bassError = src->mapError(got);
                    avio_closep(&io);
                    return nullptr;
                }
                break;
            }
            body.append(reinterpret_cast<const char *>(chunk.data()), size_t(got));
        }
        src->disarmDeadline();
        avio_closep(&io);
        const std::string entry = firstPlaylistEntry(body, kind);
        if (entry.empty()) {
            bassError = BASS_ERROR_FILEFORM;
            return nullptr;
        }
        current = resolveUrl(finalUrl, entry);
    }
    src->m_location = finalUrl;
    // A plain file on a web server has a size; a live station has none, and its audio has to
    // come within a few seconds of its answer.
    src->m_live = avio_size(src->m_customIo) <= 0;
    if (src->m_live) {
        src->m_tail.Start(url);
        src->m_noAudioDeadlineUs = av_gettime_relative() + int64_t(kNoAudioMs) * 1000;
        src->m_bytesAtAnswer = src->m_customIo->bytes_read;
    }

    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt) {
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }
    fmt->pb = src->m_customIo;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->interrupt_callback = cb;
    // FFmpeg indexes every packet it reads, up to this many bytes of index: a live stream
    // read for months would otherwise hold a megabyte per stream (there is nothing to seek
    // in it). A thinned index still serves a seekable file fetched over HTTP.
    fmt->max_index_size = 64u << 10;
    fmt->probesize = kNetProbeBytes;
    fmt->format_probesize = int(kNetProbeBytes);
    fmt->max_analyze_duration = kNetAnalyzeUs;
    fmt->fps_probe_size = 0;
    Dict fo;
    fo.set("protocol_whitelist", kNetProtocols);
    src->armDeadline(src->m_timeoutMs);
    int r = avformat_open_input(&fmt, finalUrl.c_str(), ifmt, &fo.d);
    src->disarmDeadline();
    if (r < 0) {
        bassError = src->mapError(r);
        return nullptr;
    }
    src->m_fmt = fmt;
    // With the demuxer known and the codec named by it, the decoder learns the
    // rest from the first frame; probing would only wait for more audio.
    bool needInfo = true;
    if (ifmt) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVCodecParameters *par = fmt->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE)
                needInfo = false;
        }
    }
    if (!src->openDecoder(needInfo, bassError))
        return nullptr;

    // A plain file on a web server has a size and, where its header says, a
    // length; a live station has neither.
    if (avio_size(src->m_customIo) > 0) {
        const AVStream *st = fmt->streams[src->m_streamIndex];
        if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
            src->m_length = av_rescale_q(st->duration, st->time_base, AVRational{1, src->m_rate});
        else if (fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE)
            src->m_length = av_rescale(fmt->duration, src->m_rate, AV_TIME_BASE);
    }
    if (src->m_live) {
        src->m_noAudioDeadlineUs = 0;
        src->readAhead();
        if (opts.after && opts.after->url == url)
            src->joinAfter(*opts.after);
    }
    if (opts.readTimeoutMs > 0)
        src->m_readTimeoutMs = opts.readTimeoutMs;
    src->m_error = BASS_OK;
    return src;
}

bool FfmpegSource::skipToAdtsFrame()
{
    // A live server's burst begins wherever its queue did, inside a frame as a rule: the ADTS
    // demuxer would take the rest of that frame for frames of its own, and the decoder their
    // bytes for a channel layout. The stream is taken from the first header the next one
    // confirms.
    constexpr int kLook = 16384;
    std::vector<uint8_t> buf(kLook);
    int got = 0;
    int at = -1;
    armDeadline(m_timeoutMs);
    while (got < kLook) {
        const int r = avio_read_partial(m_customIo, buf.data() + got, kLook - got);
        if (r <= 0)
            break;
        got += r;
        if ((at = adtsSync(buf.data(), got)) >= 0)
            break;
    }
    disarmDeadline();
    if (m_interrupt != Interrupt::None) {
        m_error = mapError(AVERROR_EXIT);
        return false;
    }
    // Nothing found: the demuxer looks for itself, from the start.
    return avio_seek(m_customIo, at > 0 ? at : 0, SEEK_SET) >= 0 ||
           avio_seek(m_customIo, 0, SEEK_SET) >= 0;
}

void FfmpegSource::readAhead()
{
    // What the first frame became, then frame by frame until the audio comes in real time.
    const size_t bpf = size_t(bytesPerFrame());
    // Address space for the most it reads, and a second more for the frame that goes past it:
    // pages become memory only as they are written.
    const long most = long(kReadAheadMaxSeconds + 1) * m_rate;
    void *p = mmap(nullptr, size_t(most) * bpf, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return; // handed out as it comes, unread ahead
    m_ahead = static_cast<uint8_t *>(p);
    m_aheadBytes = size_t(most) * bpf;
    auto take = [&] {
        const long n = std::min(m_outFrames - m_outPos, most - m_aheadFrames);
        if (n <= 0)
            return;
        std::memcpy(m_ahead + size_t(m_aheadFrames) * bpf, m_out.data() + size_t(m_outPos) * bpf,
                    size_t(n) * bpf);
        m_aheadFrames += n;
        m_outPos += n;
        if (m_outPos >= m_outFrames)
            m_outFrames = m_outPos = 0;
    };
    take();
    const int64_t start = av_gettime_relative();
    int64_t quietSince = start;
    int64_t air = m_tail.FirstAirUs();
    while (m_aheadFrames < int64_t(kReadAheadMaxSeconds) * m_rate) {
        const int64_t now = av_gettime_relative();
        const int64_t a = m_tail.FirstAirUs();
        if (a && (!air || a < air - kLiveEdgeStepUs)) {
            air = a;
            quietSince = now;
        }
        if (now - quietSince >= kLiveEdgeQuietUs || now - start >= kReadAheadMaxMs * 1000)
            break;
        const int d = decodeFrame();
        if (d > 0) {
            const bool ok = convertFrame(m_frame);
            av_frame_unref(m_frame);
            if (ok) {
                take();
                continue;
            }
        }
        // The end or an error: handed out after what was read, as read() would.
        if (d == 0)
            m_ended = true;
        else
            m_pendingError = m_error ? m_error : BASS_ERROR_DECODE;
        break;
    }
    m_error = BASS_OK;
}

void FfmpegSource::joinAfter(const streamjoin::Tail &before)
{
    m_tail.Inherit(std::make_shared<const streamjoin::Tail>(before));
    if (before.rate != m_rate || before.frameBytes != bytesPerFrame())
        return;
    streamjoin::Match m = streamjoin::MatchPackets(before, m_tail.Head(), m_tail.FirstAirUs());
    if (!m.found)
        m = streamjoin::MatchSamples(before, m_ahead, m_aheadFrames, m_tail.FirstAirUs());
    if (!m.found || m.skip <= 0)
        return;
    const long now = long(std::min<int64_t>(m.skip, m_aheadFrames));
    m_aheadPos = now;
    m_skipPending = m.skip - now;
    m_skippedAtStart = m.skip;
    m_tail.Skipped(m.skip);
    m_airUs.store(m_tail.AirUs(), std::memory_order_relaxed);
}

void FfmpegSource::releaseAhead()
{
    if (m_ahead)
        munmap(m_ahead, m_aheadBytes);
    m_ahead = nullptr;
    m_aheadBytes = 0;
    m_aheadFrames = m_aheadPos = 0;
}

std::shared_ptr<const streamjoin::Tail> FfmpegSource::tail(int64_t undelivered) const
{
    if (!m_live)
        return nullptr;
    return m_tail.Snapshot(undelivered);
}

bool FfmpegSource::openDecoder(bool findStreamInfo, int &bassError)
{
    if (findStreamInfo) {
        if (m_network)
            armDeadline(m_timeoutMs);
        int r = avformat_find_stream_info(m_fmt, nullptr);
        disarmDeadline();
        if (r < 0 && m_interrupt != Interrupt::None) {
            bassError = mapError(r);
            return false;
        }
    }
    const AVCodec *codec = nullptr;
    int idx = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (idx == AVERROR_STREAM_NOT_FOUND) {
        // Not probed: the format and sample rate are still unknown, which
        // av_find_best_stream holds against a stream. Take the first audio.
        for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
            const AVCodecParameters *par = m_fmt->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
                codec = avcodec_find_decoder(par->codec_id);
                idx = codec ? int(i) : AVERROR_DECODER_NOT_FOUND;
                break;
            }
        }
    }
    if (idx < 0) {
        bassError = idx == AVERROR_DECODER_NOT_FOUND ? BASS_ERROR_CODEC : BASS_ERROR_FILEFORM;
        return false;
    }
    m_streamIndex = idx;
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
        if (int(i) != idx)
            m_fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream *st = m_fmt->streams[idx];
    m_dec = avcodec_alloc_context3(codec);
    m_pkt = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_dec || !m_pkt || !m_frame) {
        bassError = BASS_ERROR_MEM;
        return false;
    }
    if (avcodec_parameters_to_context(m_dec, st->codecpar) < 0) {
        bassError = BASS_ERROR_FILEFORM;
        return false;
    }
    m_dec->pkt_timebase = st->time_base;
    m_dec->thread_count = 1;
    if (avcodec_open2(m_dec, codec, nullptr) < 0) {
        bassError = BASS_ERROR_CODEC;
        return false;
    }
    // The first frame gives the real format (HE-AAC, for one, doubles the
    // rate its header announces) and fixes position 0.
    int d = decodeFrame();
    if (d <= 0) {
        bassError = d == 0 ? BASS_ERROR_FILEFORM : m_error;
        return false;
    }
    m_originPts = m_frame->best_effort_timestamp;
    m_rate = m_frame->sample_rate;
    m_channels = m_mono ? 1 : m_frame->ch_layout.nb_channels;
    if (m_rate <= 0 || m_channels <= 0) {
        bassError = BASS_ERROR_FILEFORM;
        return false;
    }
    if (!convertFrame(m_frame)) {
        bassError = m_error ? m_error : BASS_ERROR_FORMAT;
        return false;
    }
    return true;
}

bool FfmpegSource::setupConverter(const AVFrame *f)
{
    const int nb = f->ch_layout.nb_channels;
    const uint64_t mask = f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f->ch_layout.u.mask : 0;
    if (m_swr && m_swrInRate == f->sample_rate && m_swrInFormat == f->format &&
        m_swrInChannels == nb && m_swrInMask == mask)
        return true;
    swr_free(&m_swr);
    m_swrInRate = 0;
    if (nb <= 0)
        return false;

    AVChannelLayout in{};
    AVChannelLayout out{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, nb);
    else if (av_channel_layout_copy(&in, &f->ch_layout) < 0)
        return false;
    if (m_mono)
        out = AV_CHANNEL_LAYOUT_MONO;
    else if (nb == m_channels)
        av_channel_layout_copy(&out, &in);
    else
        av_channel_layout_default(&out, m_channels);

    int r = swr_alloc_set_opts2(&m_swr, &out, m_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16,
                                m_rate, &in, AVSampleFormat(f->format), f->sample_rate, 0,
                                nullptr);
    if (r >= 0 && m_mono && nb == 2) {
        // Mono is the plain average of both sides, the same in 16-bit and float.
        const double matrix[2] = {0.5, 0.5};
        r = swr_set_matrix(m_swr, matrix, 2);
    } else if (r >= 0 && m_mono && nb > 2) {
        av_opt_set_double(m_swr, "rematrix_maxval", 1.0, 0);
    }
    if (r >= 0)
        r = swr_init(m_swr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (r < 0) {
        swr_free(&m_swr);
        return false;
    }
    m_swrInRate = f->sample_rate;
    m_swrInFormat = f->format;
    m_swrInChannels = nb;
    m_swrInMask = mask;
    return true;
}

bool FfmpegSource::convertFrame(const AVFrame *f)
{
    m_outFrames = m_outPos = 0;
    if (!setupConverter(f)) {
        m_error = BASS_ERROR_FORMAT;
        return false;
    }
    const int capacity = swr_get_out_samples(m_swr, f->nb_samples);
    if (capacity <= 0)
        return true;
    m_out.resize(size_t(capacity) * size_t(bytesPerFrame()));
    uint8_t *dst = m_out.data();
    int n = swr_convert(m_swr, &dst, capacity, const_cast<const uint8_t **>(f->extended_data),
                        f->nb_samples);
    if (n < 0) {
        m_error = BASS_ERROR_DECODE;
        return false;
    }
    m_outFrames = n;
    if (m_live) {
        m_tail.SetFormat(m_rate, bytesPerFrame());
        m_tail.FrameDecoded(f->pts == AV_NOPTS_VALUE ? INT64_MIN : f->pts, n, wallUs());
        m_airUs.store(m_tail.AirUs(), std::memory_order_relaxed);
        if (m_skipPending > 0) {
            // Still within what an earlier connection delivered.
            const long drop = long(std::min<int64_t>(m_skipPending, n));
            m_outPos = drop;
            m_skipPending -= drop;
        }
    }
    return true;
}

int FfmpegSource::decodeFrame()
{
    for (;;) {
        if (m_decoderDrained)
            return 0;
        int r = avcodec_receive_frame(m_dec, m_frame);
        if (r >= 0) {
            m_decodeErrors = 0;
            if (m_frame->nb_samples > 0) {
                m_packetAwaiting = false;
                return 1;
            }
            av_frame_unref(m_frame);
            continue;
        }
        // The packet sent last gave no audio (its frame was damaged, or not a frame at all):
        // its place in the stream's tail is empty. Live streams carry no time stamps that would
        // tie frames to packets otherwise.
        if (m_packetAwaiting && m_live)
            m_tail.PacketDropped();
        m_packetAwaiting = false;
        if (r == AVERROR_EOF) {
            m_decoderDrained = true;
            return 0;
        }
        if (r != AVERROR(EAGAIN)) {
            if (++m_decodeErrors > kMaxDecodeErrors) {
                m_error = BASS_ERROR_DECODE;
                return -1;
            }
            continue;
        }
        if (m_noAudioDeadlineUs && av_gettime_relative() > m_noAudioDeadlineUs) {
            // Bytes came, and none of them was audio.
            m_error = BASS_ERROR_DECODE;
            return -1;
        }
        if (m_inputEof) {
            m_decoderDrained = true;
            return 0;
        }

        // The decoder wants input: the next packet of our stream.
        if (m_network)
            armDeadline(m_readTimeoutMs);
        r = av_read_frame(m_fmt, m_pkt);
        disarmDeadline();
        if (r >= 0) {
            if (m_pkt->stream_index != m_streamIndex) {
                av_packet_unref(m_pkt);
                continue;
            }
            if (m_firstPacketPts == INT64_MIN && m_pkt->pts != AV_NOPTS_VALUE)
                m_firstPacketPts = m_pkt->pts;
            if (m_live)
                m_tail.PacketRead(streamjoin::HashBytes(m_pkt->data, size_t(m_pkt->size)),
                                  m_pkt->pts == AV_NOPTS_VALUE ? INT64_MIN : m_pkt->pts);
            r = avcodec_send_packet(m_dec, m_pkt);
            av_packet_unref(m_pkt);
            m_packetAwaiting = r >= 0 || r == AVERROR(EAGAIN);
            if (!m_packetAwaiting && m_live)
                m_tail.PacketDropped();
            // A damaged packet is skipped; the decoder picks up at the next.
            if (r < 0 && r != AVERROR(EAGAIN) && ++m_decodeErrors > kMaxDecodeErrors) {
                m_error = BASS_ERROR_DECODE;
                return -1;
            }
            continue;
        }
        if (r == AVERROR(EAGAIN)) {
            av_usleep(1000);
            continue;
        }
        // A server that hangs up ends the stream whatever FFmpeg calls it (a
        // live ICY stream has no length, so a close reads as an I/O error);
        // only a time-out or a cancel is a failure.
        const bool failure = m_interrupt != Interrupt::None || r == AVERROR(ETIMEDOUT) ||
                             r == AVERROR_EXIT || r == AVERROR(ENOMEM) ||
                             (!m_network && r != AVERROR_EOF && r != AVERROR_INVALIDDATA);
        if (failure) {
            m_error = mapError(r);
            return -1;
        }
        m_inputEof = true;
        avcodec_send_packet(m_dec, nullptr); // drain what the decoder holds
    }
}

int64_t FfmpegSource::countPacketFrames()
{
    // Codecs whose every packet decodes to exactly its stated duration; the
    // demuxer's skip and discard marks are then all the decoder takes away.
    // Not AAC: MP4 shortens the last packet's duration to its edit list while
    // the decoder still delivers the whole frame.
    const AVStream *st = m_fmt->streams[m_streamIndex];
    const AVCodecParameters *par = st->codecpar;
    const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
    const bool trusted = par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_MP2 ||
                         par->codec_id == AV_CODEC_ID_MP1 || par->codec_id == AV_CODEC_ID_FLAC ||
                         (desc && std::strncmp(desc->name, "pcm_", 4) == 0);
    if (!trusted || par->sample_rate != m_rate || m_firstPacketPts == INT64_MIN)
        return -1;
    if (av_seek_frame(m_fmt, m_streamIndex, m_firstPacketPts, AVSEEK_FLAG_BACKWARD) < 0)
        return -1;
    resetDecoder();
    int64_t count = 0;
    for (;;) {
        int r = av_read_frame(m_fmt, m_pkt);
        if (r == AVERROR_EOF || r == AVERROR_INVALIDDATA)
            break;
        if (r == AVERROR(EAGAIN))
            continue;
        if (r < 0) {
            m_error = mapError(r);
            return -2;
        }
        if (m_pkt->stream_index != m_streamIndex) {
            av_packet_unref(m_pkt);
            continue;
        }
        int64_t left = m_pkt->duration > 0
                           ? av_rescale_q(m_pkt->duration, st->time_base, AVRational{1, m_rate})
                           : 0;
        const bool discard = m_pkt->flags & AV_PKT_FLAG_DISCARD;
        size_t size = 0;
        const uint8_t *side = av_packet_get_side_data(m_pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
        int64_t skip = 0, padding = 0;
        if (side && size >= 10) {
            skip = AV_RL32(side);
            padding = AV_RL32(side + 4);
        }
        av_packet_unref(m_pkt);
        if (left <= 0)
            return -1; // no duration: only decoding tells
        if (discard)
            continue;
        // As the decoder applies them: a skip may run over several packets,
        // end padding counts only when it fits the packet.
        if (skip > 0)
            m_skipCarry = skip;
        const int64_t skipped = std::min(left, m_skipCarry);
        left -= skipped;
        m_skipCarry -= skipped;
        if (padding > 0 && padding <= left)
            left -= padding;
        count += left;
    }
    return count;
}

int FfmpegSource::prescanLength()
{
    // Where packets tell their durations the file is only demuxed (an hour of
    // MP3 in a fraction of a second); otherwise it is decoded once, counting
    // exactly what read() will deliver. Either pass also completes FFmpeg's
    // seek index. Then back to the start.
    m_skipCarry = 0;
    int64_t count = countPacketFrames();
    if (count == -2)
        return -1;
    if (count < 0) {
        if (!seekTo(0, 0)) {
            if (!m_error)
                m_error = BASS_ERROR_FILEFORM;
            return -1;
        }
        count = m_outFrames - m_outPos;
        for (;;) {
            int d = decodeFrame();
            if (d < 0)
                return -1;
            if (d == 0)
                break;
            count += m_frame->sample_rate == m_rate
                         ? m_frame->nb_samples
                         : av_rescale(m_frame->nb_samples, m_rate, m_frame->sample_rate);
            av_frame_unref(m_frame);
        }
    }
    m_length = m_declaredLength >= 0 ? std::min(count, m_declaredLength) : count;
    m_lengthExact = true;
    if (!seekTo(0, 0)) {
        if (!m_error)
            m_error = BASS_ERROR_FILEFORM;
        return -1;
    }
    return 0;
}

void FfmpegSource::resetDecoder()
{
    avcodec_flush_buffers(m_dec);
    av_frame_unref(m_frame);
    av_packet_unref(m_pkt);
    swr_free(&m_swr);
    m_swrInRate = 0;
    m_outFrames = m_outPos = 0;
    m_inputEof = m_decoderDrained = m_ended = false;
    m_pendingError = 0;
    m_decodeErrors = 0;
}

int64_t FfmpegSource::framePosition(const AVFrame *f) const
{
    if (f->best_effort_timestamp == AV_NOPTS_VALUE || m_originPts == AV_NOPTS_VALUE)
        return INT64_MIN;
    const AVStream *st = m_fmt->streams[m_streamIndex];
    return av_rescale_q(f->best_effort_timestamp - m_originPts, st->time_base,
                        AVRational{1, m_rate});
}

bool FfmpegSource::seekTo(int64_t target, int64_t preroll)
{
    const AVStream *st = m_fmt->streams[m_streamIndex];
    const bool havePts = m_originPts != AV_NOPTS_VALUE && m_firstPacketPts != INT64_MIN;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The last attempt starts from the very beginning and counts.
        const int64_t start = attempt == 2 || !havePts ? 0 : std::max<int64_t>(0, target - preroll);
        int r;
        bool rewind = start == 0;
        if (havePts) {
            int64_t ts = m_originPts + av_rescale_q(start, AVRational{1, m_rate}, st->time_base);
            if (rewind || ts <= m_firstPacketPts) {
                ts = m_firstPacketPts;
                rewind = true;
            }
            r = av_seek_frame(m_fmt, m_streamIndex, ts, AVSEEK_FLAG_BACKWARD);
            if (r < 0)
                r = av_seek_frame(m_fmt, m_streamIndex, ts, 0);
        } else {
            r = av_seek_frame(m_fmt, m_streamIndex, 0, AVSEEK_FLAG_BYTE);
        }
        if (r < 0 && !rewind) {
            // FFmpeg's binary search can fail between two index entries (FLAC
            // after a full scan, for one); an earlier start still gets there.
            preroll = preroll * 4 + m_rate;
            continue;
        }
        if (r < 0) {
            m_error = BASS_ERROR_NOTAVAIL;
            return false;
        }
        resetDecoder();

        int64_t pos = INT64_MIN;
        for (;;) {
            int d = decodeFrame();
            if (d < 0)
                return false;
            if (d == 0) {
                if (pos == target || (pos == INT64_MIN && target == 0)) {
                    m_pos = target;
                    m_ended = true;
                    return true;
                }
                m_error = BASS_ERROR_POSITION;
                return false;
            }
            if (pos == INT64_MIN) {
                // Where the seek landed: from the frame's time stamp; from the
                // count when starting over without time stamps.
                pos = framePosition(m_frame);
                if (pos == INT64_MIN) {
                    if (!rewind) {
                        m_error = BASS_ERROR_POSITION;
                        return false;
                    }
                    pos = 0;
                }
                if (pos > target)
                    break; // landed too late: start further back
            }
            if (!convertFrame(m_frame))
                return false;
            av_frame_unref(m_frame);
            if (pos + m_outFrames <= target) {
                pos += m_outFrames;
                m_outFrames = m_outPos = 0;
                continue;
            }
            m_outPos = long(target - pos);
            m_pos = target;
            return true;
        }
        preroll = preroll * 4 + m_rate;
    }
    m_error = BASS_ERROR_POSITION;
    return false;
}

bool FfmpegSource::seekFrame(int64_t frame)
{
    m_error = BASS_OK;
    if (frame < 0 || (m_lengthExact && frame > m_length)) {
        m_error = BASS_ERROR_POSITION;
        return false;
    }
    if (m_network && !(m_customIo && (m_customIo->seekable & AVIO_SEEKABLE_NORMAL))) {
        m_error = BASS_ERROR_NOTAVAIL;
        return false;
    }
    if (frame == m_pos && !m_pendingError)
        return true;
    const int64_t old = m_pos;
    const int64_t preroll = int64_t(m_rate * kSeekPrerollSeconds);
    if (seekTo(frame, preroll)) {
        m_error = BASS_OK;
        return true;
    }
    const int err = m_error ? m_error : BASS_ERROR_POSITION;
    // A refused position leaves the stream where it was.
    if (!seekTo(old, preroll))
        m_pendingError = m_error ? m_error : BASS_ERROR_DECODE;
    m_error = err;
    return false;
}

long FfmpegSource::read(void *dst, long frames)
{
    m_error = BASS_OK;
    if (!m_pendingError && m_cancel && m_cancel->load(std::memory_order_relaxed))
        m_pendingError = BASS_ERROR_NONET; // shutting down: give up at once
    if (m_aheadPos < m_aheadFrames && frames > 0 && dst) {
        // What the opening read comes first, whatever followed it.
        const long n = std::min(frames, m_aheadFrames - m_aheadPos);
        const size_t bpf = size_t(bytesPerFrame());
        std::memcpy(dst, m_ahead + size_t(m_aheadPos) * bpf, size_t(n) * bpf);
        m_aheadPos += n;
        if (m_aheadPos >= m_aheadFrames)
            releaseAhead();
        m_tail.Delivered(static_cast<const uint8_t *>(dst), n);
        m_pos += n;
        m_sharedPos.store(m_pos, std::memory_order_relaxed);
        return n;
    }
    if (m_pendingError) {
        m_error = m_pendingError;
        return -1;
    }
    if (m_declaredLength >= 0)
        frames = long(std::min<int64_t>(frames, std::max<int64_t>(0, m_declaredLength - m_pos)));
    if (frames <= 0 || !dst)
        return 0;
    auto *out = static_cast<uint8_t *>(dst);
    const size_t bpf = size_t(bytesPerFrame());
    long done = 0;
    while (done < frames) {
        if (m_outPos < m_outFrames) {
            const long n = std::min(frames - done, m_outFrames - m_outPos);
            std::memcpy(out + size_t(done) * bpf, m_out.data() + size_t(m_outPos) * bpf,
                        size_t(n) * bpf);
            m_outPos += n;
            done += n;
            continue;
        }
        if (m_ended)
            break;
        int d = decodeFrame();
        if (d > 0) {
            bool ok = convertFrame(m_frame);
            av_frame_unref(m_frame);
            if (ok)
                continue;
        } else if (d == 0) {
            // A resampler (only after a mid-stream rate change) may hold a tail.
            if (m_swr && swr_get_delay(m_swr, m_rate) > 0) {
                const int capacity = int(swr_get_delay(m_swr, m_rate)) + 32;
                m_out.resize(size_t(capacity) * bpf);
                uint8_t *p = m_out.data();
                int n = swr_convert(m_swr, &p, capacity, nullptr, 0);
                m_outPos = 0;
                m_outFrames = std::max(n, 0);
                if (m_outFrames > 0)
                    continue;
            }
            m_ended = true;
            break;
        }
        // An error: what was read so far is delivered, the error comes next.
        // Errors stick: the stream cannot go on after a failed read.
        m_pendingError = m_error ? m_error : BASS_ERROR_DECODE;
        if (done > 0)
            break;
        m_error = m_pendingError;
        return -1;
    }
    if (m_live)
        m_tail.Delivered(out, done);
    m_pos += done;
    m_sharedPos.store(m_pos, std::memory_order_relaxed);
    return done;
}
