// The decoder under the audio layer's file and URL streams: FFmpeg demuxes and
// decodes any format it knows, swresample turns the result into interleaved
// 16-bit or float samples at the source's own rate (optionally mixed down to
// mono). URL streams are HTTP/HTTPS/ICY only, with a time-out, optional
// .pls/.m3u playlist following and a cancel flag that aborts at once.
//
// One object is used by one thread at a time; only the cancel flag may be set
// from elsewhere, and it must outlive the object. A cancelled open or read
// fails with BASS_ERROR_NONET, and every read after it fails too.
//
// A live URL stream (one without a size) reads its server's burst while it
// opens, up to where the audio comes in real time, so that it knows when its
// first frame went on air (airUs); opened after an earlier connection to the
// same URL, it skips the audio at its start that that one delivered (see
// StreamJoin.h).
#pragma once

#include "StreamJoin.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

class FfmpegSource {
public:
    struct Options {
        bool mono = false;           // downmix to one channel
        bool floatSamples = false;   // 32-bit float out, else 16-bit signed
        bool prescan = false;        // exact length and sample-accurate seeks (scans the file)
        int netTimeoutMs = 5000;     // connect/read time-out of URL streams
        int readTimeoutMs = 0;       // reads of an open URL stream; 0: netTimeoutMs
        bool followPlaylist = false; // .pls / .m3u / .m3u8 playlists: take the first entry
        const std::atomic<bool> *cancel = nullptr; // set to abort opening/reading at once
        // A live URL stream: what an earlier connection to the same URL delivered (its
        // tail()); the audio at the new one's start that it holds is skipped.
        std::shared_ptr<const streamjoin::Tail> after;
    };
    // Redirects an opening follows at most, playlists included.
    static constexpr int kMaxRedirects = 5;
    // A live stream that gives no decodable audio this long after its server answered fails
    // with BASS_ERROR_DECODE.
    static constexpr int kNoAudioMs = 5000;

    // Opens a local file (a plain path; no FFmpeg protocol prefixes are
    // honoured). Null on failure with bassError set: BASS_ERROR_FILEOPEN (missing,
    // unreadable), BASS_ERROR_FILEFORM (not audio FFmpeg can read),
    // BASS_ERROR_CODEC (no decoder).
    static std::unique_ptr<FfmpegSource> openFile(const std::string &path, const Options &opts,
                                                  int &bassError);
    // Opens an http:// or https:// stream (ICY included), following redirects
    // (kMaxRedirects at most) and, when asked, playlists. Blocks for at most
    // about the time-out per network step. Errors: BASS_ERROR_ILLPARAM (not
    // http/https, also a playlist entry or redirect elsewhere),
    // BASS_ERROR_FILEOPEN (HTTP error such as 404, or more redirects than
    // allowed), BASS_ERROR_TIMEOUT, BASS_ERROR_NONET (no connection, or
    // cancelled), BASS_ERROR_FILEFORM (not audio: a web page, say, or a
    // playlist while not following them), BASS_ERROR_DECODE (bytes that give no
    // audio within kNoAudioMs).
    // Whether openUrl would take the URL's scheme (http:// or https://, in any case).
    static bool isStreamUrl(const std::string &url);
    static std::unique_ptr<FfmpegSource> openUrl(const std::string &url, const Options &opts,
                                                 int &bassError);

    ~FfmpegSource();
    FfmpegSource(const FfmpegSource &) = delete;
    FfmpegSource &operator=(const FfmpegSource &) = delete;

    int sampleRate() const { return m_rate; }
    int channels() const { return m_channels; }
    bool isFloat() const { return m_float; }
    int bytesPerFrame() const { return m_channels * (m_float ? 4 : 2); }

    // Reads up to `frames` interleaved frames; returns frames read, 0 at the end,
    // -1 on error (lastError() gives the BASS_ERROR_ code). May block on the
    // network (bounded by the time-out). A stream whose server hangs up ends
    // (0, ended()); one that goes silent past the read time-out fails with
    // BASS_ERROR_TIMEOUT. Network errors stick: later reads fail the same way.
    long read(void *dst, long frames);
    // Sample-accurate (decodes from a little before the target and drops the
    // rest). False with BASS_ERROR_POSITION beyond the end, the position then
    // unchanged; false with BASS_ERROR_NOTAVAIL on a live stream.
    bool seekFrame(int64_t frame);
    // Exact with prescan, and for a file an MP3 encoder tagged with its delay
    // and padding (LAME's Xing/Info frame); else the container's estimate; -1
    // when unknown (live streams). Position 0 is the first sample encoded.
    int64_t lengthFrames() const { return m_length; }
    int64_t positionFrames() const { return m_pos; }
    bool isNetwork() const { return m_network; }
    bool ended() const { return m_ended; }
    int lastError() const { return m_error; }
    // The URL finally opened (after playlists and redirects), or the file's path.
    const std::string &location() const { return m_location; }
    // A live URL stream: when the first frame read() hands out went on air, on the system
    // clock in microseconds since the epoch (its audio cannot have arrived before); 0 for
    // anything else.
    // May be called while another thread reads.
    int64_t airUs() const { return m_airUs.load(std::memory_order_relaxed); }
    // positionFrames(), for a thread other than the reader's.
    int64_t sharedPosition() const { return m_sharedPos.load(std::memory_order_relaxed); }
    // Frames skipped at the start because an earlier connection had delivered them.
    int64_t skippedAtStart() const { return m_skippedAtStart; }
    // A live URL stream: what it has delivered, for a later connection to take up from, with
    // `undelivered` of the frames read() handed out not passed on by the caller. Null for
    // anything else.
    std::shared_ptr<const streamjoin::Tail> tail(int64_t undelivered) const;

private:
    FfmpegSource() = default;

    enum class Interrupt { None, Cancelled, TimedOut, NoAudio };
    static int interruptCallback(void *opaque);
    void armDeadline(int ms);
    void disarmDeadline();
    int mapError(int averror) const;

    bool openDecoder(bool findStreamInfo, int &bassError);
    bool setupConverter(const AVFrame *frame);
    bool convertFrame(const AVFrame *frame);
    int decodeFrame(); // 1 a frame in m_frame, 0 at the end, -1 error (m_error)
    int prescanLength();
    int64_t countPacketFrames(); // -1 when decoding must tell, -2 on a read error
    bool seekTo(int64_t target, int64_t prerollFrames);
    int64_t framePosition(const AVFrame *frame) const;
    void resetDecoder();
    bool skipToAdtsFrame();
    void readAhead();
    void joinAfter(const streamjoin::Tail &before);
    void deliverAhead(long n);

    AVFormatContext *m_fmt = nullptr;
    AVCodecContext *m_dec = nullptr;
    AVIOContext *m_customIo = nullptr; // our own HTTP connection handed to the demuxer
    AVPacket *m_pkt = nullptr;
    AVFrame *m_frame = nullptr;
    SwrContext *m_swr = nullptr;
    int m_streamIndex = -1;

    int m_rate = 0;
    int m_channels = 0;
    bool m_float = false;
    bool m_mono = false;
    bool m_network = false;
    int m_timeoutMs = 5000;
    int m_readTimeoutMs = 5000; // once open
    std::string m_location;

    // Format the converter was built for; rebuilt when the source changes.
    int m_swrInRate = 0;
    int m_swrInFormat = -1;
    int m_swrInChannels = 0;
    uint64_t m_swrInMask = 0;

    std::vector<uint8_t> m_out; // converted frames not yet handed out
    long m_outFrames = 0;
    long m_outPos = 0;

    int64_t m_pos = 0;
    int64_t m_length = -1;
    bool m_lengthExact = false;
    int64_t m_originPts = INT64_MIN; // pts of the first sample (position 0)
    int64_t m_firstPacketPts = INT64_MIN;
    bool m_inputEof = false;
    bool m_decoderDrained = false;
    bool m_ended = false;
    int m_error = 0;
    int m_pendingError = 0; // error met after a partial read, reported next time
    int m_decodeErrors = 0;
    int64_t m_declaredLength = -1; // frames the file says it holds (AAC's iTunSMPB); -1 none
    int64_t m_skipCarry = 0; // leading samples still to skip while counting packets

    const std::atomic<bool> *m_cancel = nullptr;
    int64_t m_deadlineUs = 0; // av_gettime_relative() limit of the current network step
    Interrupt m_interrupt = Interrupt::None;
    // Until the first frame decodes: av_gettime_relative() limit for it (0: none), and the
    // bytes that had come when the server answered.
    int64_t m_noAudioDeadlineUs = 0;
    int64_t m_bytesAtAnswer = 0;

    // Live URL streams.
    bool m_live = false;
    streamjoin::TailBuilder m_tail;
    // Frames read while opening, not yet handed out: mapped on their own, so that the
    // memory goes back to the system once they are (a burst is a megabyte or so).
    uint8_t *m_ahead = nullptr;
    size_t m_aheadBytes = 0;
    void releaseAhead();
    long m_aheadFrames = 0;
    long m_aheadPos = 0;
    int64_t m_skipPending = 0; // frames still to drop as they are decoded
    bool m_packetAwaiting = false; // a packet was sent and no frame has come since
    int64_t m_skippedAtStart = 0;
    std::atomic<int64_t> m_airUs{0};     // m_tail.AirUs(), for other threads
    std::atomic<int64_t> m_sharedPos{0}; // m_pos, for other threads
};
