// neroaacenc: the recorder's M4A encoder program.
//
//   neroaacenc -ignorelength -cbr <bit/s> -if - -of <file.m4a>
//
// Reads a WAVE stream (integer PCM or IEEE float) from standard input and
// writes AAC-LC in an MP4 container, fragmented every 0.15 s
// and synced to disk about once a second, so that a file cut short by a kill
// still plays up to its last fragment (a quarter second at most is lost with
// the program), and by a power loss up to its last second. Exits 0 at a clean
// end of input and non-zero, with a message on stderr, on any error.
//
// The encoder's priming (the samples its first frame decodes to before the
// input's first) is declared in the file: an edit list whose media time skips
// it, and the same in an iTunSMPB tag, which FFmpeg's reader honours in a
// fragmented file. At a clean end both are completed with the input's exact
// length (and the tag with the last frame's padding), as are the movie's
// durations, and the file becomes a plain MP4 (a full moov at its end, the
// fragments' boxes turned into free space), so that it plays exactly the
// samples it was given and says how long it is.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char *kProgram = "neroaacenc";
// A fragment reaches the file once it holds this much audio: with the encoder's frame in the
// works and the one it holds back, what a kill can take with it stays under a quarter second.
constexpr int kFragmentMicros = 150000;
constexpr int kSyncSeconds = 1; // the file is pushed to the disk about this often

struct Options {
    bool ignoreLength = false;
    long bitRate = 0;
    std::string output;
};

// readWaveHeader() copies these fields from the header as they stand. Whether they fit together is
// decided later, in Encoder::open(), so nothing should divide by blockAlign or trust the channel
// count before open() has returned.
struct WaveFormat {
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int blockAlign = 0;
    int bits = 0;
    uint64_t dataBytes = UINT64_MAX; // UINT64_MAX: until the input ends
};

// Carries a complete sentence for the user. The handler in main() adds the program name and the
// line break and turns it into exit status 1, so the text needs neither.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends the process with status 2, which tells a wrong command line from the status 1 of a failed
// encoding. It runs before the output file is opened, so a bad call leaves an existing recording
// as it was.
[[noreturn]] void usage(const std::string &why)
{
    std::fprintf(stderr,
                 "%s: %s\n"
                 "usage: %s [-ignorelength] -cbr <bit rate in bit/s> -if - -of <output.m4a>\n"
                 "  reads WAVE (16-bit PCM or 32-bit float) from standard input\n",
                 kProgram, why.c_str(), kProgram);
    std::exit(2);
}

Options parseArgs(int argc, char **argv)
{
    Options o;
    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference and moves it on, so the loop does not look at an option's value
        // as if it were an option. For "-cbr 128000" it returns "128000" and the next pass starts
        // behind it.
        auto value = [&](const char *what) -> std::string {
            if (i + 1 >= argc)
                usage(a + " needs " + what);
            return argv[++i];
        };
        if (a == "-ignorelength") {
            o.ignoreLength = true;
        } else if (a == "-cbr") {
            std::string v = value("a bit rate");
            char *end = nullptr;
            errno = 0;
            long br = std::strtol(v.c_str(), &end, 10);
            // strtol() stops at the first character it cannot use, so "128k" is refused because
            // end points at the "k". An overflow shows up in errno alone, which is why errno is
            // cleared before the call.
            if (v.empty() || *end != '\0' || errno != 0 || br < 8000 || br > 640000)
                usage("bad bit rate \"" + v + "\" (bit/s, 8000..640000)");
            o.bitRate = br;
        } else if (a == "-if") {
            if (value("an input") != "-")
                usage("only standard input (-if -) is supported");
            haveInput = true;
        } else if (a == "-of") {
            o.output = value("an output file");
            if (o.output.empty())
                usage("empty output file name");
        } else {
            usage("unknown argument \"" + a + "\"");
        }
    }
    // Zero can stand for "not given" because the accepted range starts at 8000. When an option is
    // repeated, the last value wins.
    if (!o.bitRate)
        usage("missing -cbr");
    if (!haveInput)
        usage("missing -if -");
    if (o.output.empty())
        usage("missing -of");
    return o;
}

std::string avErr(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

// Reads exactly n bytes unless the input ends first; returns the bytes read.
size_t readFully(int fd, void *dst, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // A pipe may hand over less than was asked for, so the loop goes on until n bytes have
        // come or read() returns 0. A short count therefore means the end of the input, and the
        // callers compare it with the length they wanted.
        ssize_t r = ::read(fd, static_cast<char *>(dst) + got, n - got);
        if (r > 0) {
            got += size_t(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            throw Failure(std::string("reading standard input: ") + std::strerror(errno));
        }
    }
    return got;
}

uint32_t le32(const uint8_t *p)
{
    // The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
    // reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t *p)
{
    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    return uint16_t(p[0] | p[1] << 8);
}

void skipBytes(int fd, uint64_t n)
{
    uint8_t buf[4096];
    while (n > 0) {
        size_t want = n < sizeof(buf) ? size_t(n) : sizeof(buf);
        if (readFully(fd, buf, want) != want)
            throw Failure("input ended inside the WAVE header");
        n -= want;
    }
}

// Parses the RIFF/WAVE header up to the start of the sample data.
WaveFormat readWaveHeader(int fd, bool ignoreLength)
{
    uint8_t riff[12];
    if (readFully(fd, riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw Failure("standard input is not a WAVE stream");
    WaveFormat f;
    bool haveFmt = false;
    for (;;) {
        uint8_t ck[8];
        if (readFully(fd, ck, 8) != 8)
            throw Failure("input ended before the WAVE data");
        uint32_t size = le32(ck + 4);
        if (std::memcmp(ck, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024)
                throw Failure("bad WAVE format chunk");
            // RIFF chunks are padded to an even length that the size field leaves out, so a size
            // of 17 means reading 18 bytes. Without the pad byte the next chunk header would be
            // read one byte off.
            std::vector<uint8_t> fmt(size + (size & 1));
            if (readFully(fd, fmt.data(), fmt.size()) != fmt.size())
                throw Failure("input ended inside the WAVE header");
            f.formatTag = le16(&fmt[0]);
            f.channels = le16(&fmt[2]);
            // A rate above the int range comes out negative here and is turned down by the
            // sampleRate check in open().
            f.sampleRate = int(le32(&fmt[4]));
            f.blockAlign = le16(&fmt[12]);
            f.bits = le16(&fmt[14]);
            // The size test guarantees that bytes 24 and 25 exist before they are read; a plain
            // 16-byte format chunk ends well before them.
            if (f.formatTag == 0xFFFE && size >= 40) // extensible: the real tag leads the GUID
                f.formatTag = le16(&fmt[24]);
            haveFmt = true;
        } else if (std::memcmp(ck, "data", 4) == 0) {
            if (!haveFmt)
                throw Failure("WAVE data before its format");
            // 0xFFFFFFFF is taken as "length unknown", just as with -ignorelength. dataBytes then
            // keeps UINT64_MAX and main() reads until the input ends.
            if (!ignoreLength && size != 0xFFFFFFFFu)
                f.dataBytes = size;
            return f;
        } else {
            // The sum is made in 64 bits because a size of 0xFFFFFFFF plus its pad byte would wrap
            // to 0 in 32 bits and skip nothing.
            skipBytes(fd, uint64_t(size) + (size & 1));
        }
    }
}

// Maps tag 1 (integer) and tag 3 (float) with their width to a packed libav format. Other pairs,
// 24-bit integer among them, give AV_SAMPLE_FMT_NONE, which open() reports together with the tag
// and the width.
AVSampleFormat sampleFormatOf(const WaveFormat &f)
{
    if (f.formatTag == 1 && f.bits == 16)
        return AV_SAMPLE_FMT_S16;
    if (f.formatTag == 1 && f.bits == 32)
        return AV_SAMPLE_FMT_S32;
    if (f.formatTag == 1 && f.bits == 8)
        return AV_SAMPLE_FMT_U8;
    if (f.formatTag == 3 && f.bits == 32)
        return AV_SAMPLE_FMT_FLT;
    if (f.formatTag == 3 && f.bits == 64)
        return AV_SAMPLE_FMT_DBL;
    return AV_SAMPLE_FMT_NONE;
}

// The header the muxer wrote (ftyp and the empty moov of a fragmented file), read back as
// boxes so that we can add what it does not write: the priming's edit list, the movie's
// length in the fragment boxes (mehd) and the iTunSMPB tag.
struct Box {
    std::string type;
    std::vector<uint8_t> head; // a leaf's payload, or what precedes a container's children
    std::vector<Box> kids;
    bool container = false;
};

void putBE32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 3; i >= 0; --i)
        v.push_back(uint8_t(x >> (8 * i)));
}

void putBE64(std::vector<uint8_t> &v, uint64_t x)
{
    for (int i = 7; i >= 0; --i)
        v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::vector<Box> parseBoxes(const uint8_t *p, size_t n)
{
    std::vector<Box> out;
    size_t off = 0;
    while (off + 8 <= n) {
        const uint32_t size = be32(p + off);
        if (size < 8 || off + size > n)
            throw Failure("unexpected MP4 header from the muxer");
        Box b;
        b.type.assign(reinterpret_cast<const char *>(p + off + 4), 4);
        const uint8_t *body = p + off + 8;
        const size_t len = size - 8;
        static const char *const kContainers[] = {"moov", "trak", "mdia", "minf", "dinf",
                                                  "stbl", "edts", "udta", "mvex", "ilst"};
        bool container = b.type == "meta";
        for (const char *c : kContainers)
            container = container || b.type == c;
        const size_t headLen = b.type == "meta" ? 4 : 0; // a full box: version and flags
        if (container && len >= headLen) {
            b.container = true;
            b.head.assign(body, body + headLen);
            b.kids = parseBoxes(body + headLen, len - headLen);
        } else {
            b.head.assign(body, body + len);
        }
        out.push_back(std::move(b));
        off += size;
    }
    if (off != n)
        throw Failure("unexpected MP4 header from the muxer");
    return out;
}

void writeBox(std::vector<uint8_t> &out, const Box &b)
{
    const size_t at = out.size();
    putBE32(out, 0);
    out.insert(out.end(), b.type.begin(), b.type.end());
    out.insert(out.end(), b.head.begin(), b.head.end());
    for (const Box &k : b.kids)
        writeBox(out, k);
    const uint32_t size = uint32_t(out.size() - at);
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(size >> (8 * (3 - i)));
}

Box leaf(const char *type, std::vector<uint8_t> payload)
{
    Box b;
    b.type = type;
    b.head = std::move(payload);
    return b;
}

Box container(const char *type, std::vector<Box> kids, std::vector<uint8_t> head = {})
{
    Box b;
    b.type = type;
    b.container = true;
    b.head = std::move(head);
    b.kids = std::move(kids);
    return b;
}

Box *child(Box &parent, const char *type)
{
    for (Box &k : parent.kids)
        if (k.type == type)
            return &k;
    return nullptr;
}

// Offset in `bytes` of the payload of the box at `path` (after its size and type), or -1.
int64_t payloadAt(const std::vector<uint8_t> &bytes, std::initializer_list<const char *> path)
{
    size_t off = 0, end = bytes.size();
    auto it = path.begin();
    while (off + 8 <= end) {
        const uint32_t size = be32(&bytes[off]);
        if (size < 8)
            return -1;
        if (std::memcmp(&bytes[off + 4], *it, 4) == 0) {
            if (++it == path.end())
                return int64_t(off + 8);
            const size_t headLen = std::strcmp(*(it - 1), "meta") == 0 ? 4 : 0;
            end = off + size;
            off += 8 + headLen;
            continue;
        }
        off += size;
    }
    return -1;
}

// The iTunSMPB text: priming, the last frame's padding and the input's length in samples.
std::string gaplessText(uint32_t priming, uint32_t padding, uint64_t samples)
{
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  " 00000000 %08X %08X %016llX 00000000 00000000 00000000 00000000 00000000 "
                  "00000000 00000000 00000000",
                  priming, padding, static_cast<unsigned long long>(samples));
    return buf;
}

// Where the fields completed at the end lie in the header as written.
struct HeaderFields {
    int64_t mvhdDuration = -1; // 32 bits (version 0) or 64
    bool mvhdWide = false;
    int64_t tkhdDuration = -1;
    bool tkhdWide = false;
    int64_t elstDuration = -1; // 64 bits
    int64_t mehdDuration = -1; // 64 bits
    int64_t gapless = -1;      // the iTunSMPB text
    int64_t moov = -1;         // the moov box itself
};

void setBE(std::vector<uint8_t> &v, size_t at, uint64_t x, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        v[at + size_t(i)] = uint8_t(x >> (8 * (bytes - 1 - i)));
}

// Adds the edit list (media time `priming`, to the end until completed), the mehd box and the
// iTunSMPB tag to the muxer's header, and gives the movie the sample rate as its time scale so
// that lengths are exact in samples.
std::vector<uint8_t> completeHeader(const std::vector<uint8_t> &muxed, int sampleRate,
                                    uint32_t priming, HeaderFields &f, std::vector<Box> &tree)
{
    std::vector<Box> &top = tree;
    top = parseBoxes(muxed.data(), muxed.size());
    Box *moov = nullptr;
    for (Box &b : top)
        if (b.type == "moov")
            moov = &b;
    Box *mvhd = moov ? child(*moov, "mvhd") : nullptr;
    Box *trak = moov ? child(*moov, "trak") : nullptr;
    Box *mvex = moov ? child(*moov, "mvex") : nullptr;
    if (!mvhd || !trak || !mvex || mvhd->head.size() < 100 || child(*trak, "edts"))
        throw Failure("unexpected MP4 header from the muxer");
    // The durations are 0 in an empty moov: a new time scale changes no length.
    const size_t scaleAt = mvhd->head[0] == 1 ? 20 : 12;
    for (int i = 0; i < 4; ++i)
        mvhd->head[scaleAt + size_t(i)] = uint8_t(uint32_t(sampleRate) >> (8 * (3 - i)));

    std::vector<uint8_t> elst;
    putBE32(elst, 0x01000000); // version 1: 64-bit fields
    putBE32(elst, 1);
    putBE64(elst, 0);          // segment duration: to the end, until known
    putBE64(elst, priming);    // media time
    putBE32(elst, 0x00010000); // rate 1.0
    auto tkhd = trak->kids.begin();
    while (tkhd != trak->kids.end() && tkhd->type != "tkhd")
        ++tkhd;
    if (tkhd == trak->kids.end())
        throw Failure("unexpected MP4 header from the muxer");
    trak->kids.insert(tkhd + 1, container("edts", {leaf("elst", elst)}));

    std::vector<uint8_t> mehd;
    putBE32(mehd, 0x01000000);
    putBE64(mehd, 0);
    mvex->kids.insert(mvex->kids.begin(), leaf("mehd", mehd));

    Box *udta = child(*moov, "udta");
    if (!udta) {
        moov->kids.push_back(container("udta", {}));
        udta = &moov->kids.back();
    }
    Box *meta = child(*udta, "meta");
    if (!meta) {
        std::vector<uint8_t> hdlr(8, 0);
        hdlr.insert(hdlr.end(), {'m', 'd', 'i', 'r', 'a', 'p', 'p', 'l'});
        hdlr.insert(hdlr.end(), 9, 0);
        udta->kids.push_back(container("meta", {leaf("hdlr", hdlr)}, {0, 0, 0, 0}));
        meta = &udta->kids.back();
    }
    Box *ilst = child(*meta, "ilst");
    if (!ilst) {
        meta->kids.push_back(container("ilst", {}));
        ilst = &meta->kids.back();
    }
    auto text = [](const std::string &t) {
        std::vector<uint8_t> v(4, 0);
        v.insert(v.end(), t.begin(), t.end());
        return v;
    };
    std::vector<uint8_t> data;
    putBE32(data, 1); // UTF-8 text
    putBE32(data, 0);
    const std::string smpb = gaplessText(priming, 0, 0);
    data.insert(data.end(), smpb.begin(), smpb.end());
    ilst->kids.push_back(container("----", {leaf("mean", text("com.apple.iTunes")),
                                            leaf("name", text("iTunSMPB")), leaf("data", data)}));

    std::vector<uint8_t> out;
    for (const Box &b : top)
        writeBox(out, b);

    const int64_t mvhdAt = payloadAt(out, {"moov", "mvhd"});
    const int64_t tkhdAt = payloadAt(out, {"moov", "trak", "tkhd"});
    const int64_t elstAt = payloadAt(out, {"moov", "trak", "edts", "elst"});
    const int64_t mehdAt = payloadAt(out, {"moov", "mvex", "mehd"});
    const int64_t ilstAt = payloadAt(out, {"moov", "udta", "meta", "ilst"});
    f.moov = payloadAt(out, {"moov"}) - 8;
    if (mvhdAt < 0 || tkhdAt < 0 || elstAt < 0 || mehdAt < 0 || ilstAt < 0 || f.moov < 0)
        throw Failure("unexpected MP4 header from the muxer");
    f.mvhdWide = out[size_t(mvhdAt)] == 1;
    f.mvhdDuration = mvhdAt + (f.mvhdWide ? 24 : 16);
    f.tkhdWide = out[size_t(tkhdAt)] == 1;
    f.tkhdDuration = tkhdAt + (f.tkhdWide ? 28 : 20);
    f.elstDuration = elstAt + 8;
    f.mehdDuration = mehdAt + 4;
    // The tag is the last box of the ilst; its text ends it.
    f.gapless = ilstAt - 8 + int64_t(be32(&out[size_t(ilstAt - 8)])) - int64_t(smpb.size());
    return out;
}

// The output file, written through our own I/O so that every write is checked
// and each finished fragment can be pushed to the disk.
struct OutputFile {
    int fd = -1;
    int64_t written = 0;
    int64_t synced = 0;
    int error = 0; // errno of the first failed write
    // While the muxer writes its header, its bytes are kept here instead, to be completed and
    // written by us; what the muxer writes after it lands `shift` bytes further on than the
    // muxer counts.
    bool capturing = false;
    std::vector<uint8_t> captured;
    int64_t shift = 0;
    // The top-level boxes as they go by (the writes are sequential): where each fragment's
    // moof and the payload of its mdat lie in the file.
    std::vector<int64_t> moofs;
    std::vector<std::pair<int64_t, uint64_t>> mdats; // payload offset, bytes
    bool layoutKnown = true;
    int64_t end = 0; // the file's length
    uint8_t boxHead[8];
    size_t boxHeadLen = 0;
    uint64_t boxLeft = 0; // of the box being written, past its header

    void track(const uint8_t *p, size_t n)
    {
        while (n > 0 && layoutKnown) {
            if (boxLeft > 0) {
                const size_t k = size_t(std::min<uint64_t>(boxLeft, n));
                boxLeft -= k;
                p += k;
                n -= k;
                end += int64_t(k);
                continue;
            }
            const size_t k = std::min(n, sizeof boxHead - boxHeadLen);
            std::memcpy(boxHead + boxHeadLen, p, k);
            boxHeadLen += k;
            p += k;
            n -= k;
            end += int64_t(k);
            if (boxHeadLen < sizeof boxHead)
                continue;
            boxHeadLen = 0;
            const uint32_t size = be32(boxHead);
            if (size < 8) {
                layoutKnown = false; // a 64-bit size or one to the end: not ours to follow
                return;
            }
            boxLeft = size - 8;
            if (std::memcmp(boxHead + 4, "moof", 4) == 0)
                moofs.push_back(end - 8);
            else if (std::memcmp(boxHead + 4, "mdat", 4) == 0)
                mdats.push_back({end, size - 8});
        }
    }

    static int writePacket(void *opaque, uint8_t *buf, int size)
    {
        auto *self = static_cast<OutputFile *>(opaque);
        if (self->capturing) {
            self->captured.insert(self->captured.end(), buf, buf + size);
            return size;
        }
        self->track(buf, size_t(size));
        int done = 0;
        while (done < size) {
            ssize_t n = ::write(self->fd, buf + done, size_t(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (!self->error)
                    self->error = n < 0 ? errno : ENOSPC;
                return AVERROR(self->error);
            }
            done += int(n);
        }
        self->written += size;
        return size;
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *self = static_cast<OutputFile *>(opaque);
        if (self->capturing)
            return AVERROR(ENOSYS); // the header is written in one go
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd, &st) == 0 ? int64_t(st.st_size) - self->shift : AVERROR(errno);
        }
        whence &= ~AVSEEK_FORCE;
        self->layoutKnown = false; // the writes are no longer in order
        off_t r = ::lseek(self->fd, whence == SEEK_SET ? offset + self->shift : offset, whence);
        return r < 0 ? AVERROR(errno) : int64_t(r) - self->shift;
    }

    // Writes `bytes` at `offset` of the file (a header field completed at the end).
    void patch(int64_t offset, const std::vector<uint8_t> &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                 off_t(offset + int64_t(done)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Failure(std::string("completing the MP4 header: ") +
                              std::strerror(n < 0 ? errno : ENOSPC));
            done += size_t(n);
        }
    }

    // Pushes what reached the file since the last call to the disk.
    void syncIfGrown()
    {
        if (written != synced)
            sync();
    }

    void sync()
    {
        if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
            throw Failure(std::string("syncing the output file: ") + std::strerror(errno));
        synced = written;
    }
};

class Encoder {
public:
    // Both arguments are kept as references, so the caller's objects have to outlive the encoder.
    // main() declares them first for that reason.
    Encoder(const Options &opt, const WaveFormat &in) : m_opt(opt), m_in(in) {}

    // Copes with an open() that failed halfway, since members not yet set are null. The I/O buffer
    // is freed through pb->buffer because libav may have replaced the one given to it and
    // avio_context_free() leaves it alone. No trailer is written here; that belongs to finish().
    ~Encoder()
    {
        if (m_oc) {
            if (m_oc->pb) {
                av_freep(&m_oc->pb->buffer);
                avio_context_free(&m_oc->pb);
            }
            avformat_free_context(m_oc);
        }
        avcodec_free_context(&m_enc);
        swr_free(&m_swr);
        av_audio_fifo_free(m_fifo);
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        if (m_out.fd >= 0)
            ::close(m_out.fd);
    }

    void open()
    {
        AVSampleFormat inFmt = sampleFormatOf(m_in);
        if (inFmt == AV_SAMPLE_FMT_NONE)
            throw Failure("unsupported WAVE sample format (tag " + std::to_string(m_in.formatTag) +
                          ", " + std::to_string(m_in.bits) + " bits)");
        if (m_in.channels < 1 || m_in.channels > 8 || m_in.sampleRate <= 0 ||
            m_in.blockAlign != m_in.channels * m_in.bits / 8)
            throw Failure("inconsistent WAVE format");

        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            throw Failure("no AAC encoder available");
        m_enc = avcodec_alloc_context3(codec);
        if (!m_enc)
            throw Failure("out of memory");
        m_enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_enc->sample_rate = pickRate(codec, m_in.sampleRate);
        av_channel_layout_default(&m_enc->ch_layout, m_in.channels);
        m_enc->bit_rate = m_opt.bitRate;
        m_enc->time_base = AVRational{1, m_enc->sample_rate};

        m_out.fd = ::open(m_opt.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_out.fd < 0)
            throw Failure("cannot create \"" + m_opt.output + "\": " + std::strerror(errno));

        int err = avformat_alloc_output_context2(&m_oc, nullptr, nullptr, m_opt.output.c_str());
        if (err < 0 || !m_oc)
            err = avformat_alloc_output_context2(&m_oc, nullptr, "ipod", m_opt.output.c_str());
        if (err < 0 || !m_oc)
            throw Failure("no MP4 muxer: " + avErr(err));
        if (m_oc->oformat->flags & AVFMT_GLOBALHEADER)
            m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        err = avcodec_open2(m_enc, codec, nullptr);
        if (err < 0)
            throw Failure("cannot open the AAC encoder: " + avErr(err));

        AVStream *st = avformat_new_stream(m_oc, nullptr);
        if (!st)
            throw Failure("out of memory");
        avcodec_parameters_from_context(st->codecpar, m_enc);
        st->time_base = m_enc->time_base;

        const int ioSize = 64 * 1024;
        auto *ioBuf = static_cast<unsigned char *>(av_malloc(ioSize));
        if (!ioBuf)
            throw Failure("out of memory");
        m_oc->pb = avio_alloc_context(ioBuf, ioSize, 1, &m_out, nullptr, &OutputFile::writePacket,
                                      &OutputFile::seek);
        if (!m_oc->pb) {
            av_free(ioBuf);
            throw Failure("out of memory");
        }
        m_oc->flags |= AVFMT_FLAG_CUSTOM_IO;
        m_oc->flush_packets = 1; // a finished fragment goes to the file at once

        // No fragment index at the end: its offsets would not count the boxes we add to the
        // header (and a reader finds the fragments without it).
        AVDictionary *mux = nullptr;
        av_dict_set(&mux, "movflags", "frag_keyframe+empty_moov+default_base_moof+skip_trailer", 0);
        av_dict_set_int(&mux, "frag_duration", kFragmentMicros, 0);
        m_out.capturing = true;
        err = avformat_write_header(m_oc, &mux);
        av_dict_free(&mux);
        if (err >= 0)
            avio_flush(m_oc->pb);
        m_out.capturing = false;
        if (err < 0)
            throw Failure("cannot write the MP4 header: " + writeError(err));
        const uint32_t priming = uint32_t(std::max(0, m_enc->initial_padding));
        const std::vector<uint8_t> header =
            completeHeader(m_out.captured, m_enc->sample_rate, priming, m_fields, m_header);
        m_out.shift = int64_t(header.size()) - int64_t(m_out.captured.size());
        m_priming = priming;
        OutputFile::writePacket(&m_out, const_cast<uint8_t *>(header.data()), int(header.size()));
        checkOutput();
        m_out.syncIfGrown();

        err = swr_alloc_set_opts2(&m_swr, &m_enc->ch_layout, AV_SAMPLE_FMT_FLTP,
                                  m_enc->sample_rate, &m_enc->ch_layout, inFmt, m_in.sampleRate,
                                  0, nullptr);
        if (err < 0 || swr_init(m_swr) < 0)
            throw Failure("cannot set up the sample conversion");
        m_fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_in.channels, m_enc->frame_size * 4);
        m_frame = av_frame_alloc();
        m_pkt = av_packet_alloc();
        if (!m_fifo || !m_frame || !m_pkt)
            throw Failure("out of memory");
    }

    // Converts `frames` interleaved input frames (null at the end: flush).
    void feed(const uint8_t *data, int frames)
    {
        // An upper bound that includes samples the resampler still holds, so it can exceed the
        // number of input frames. The planes are sized by it, and what was really produced is the
        // result of swr_convert().
        int room = swr_get_out_samples(m_swr, frames);
        if (room < 0)
            throw Failure("sample conversion failed");
        if (room > 0) {
            if (m_convCapacity < room) {
                m_conv.assign(size_t(m_in.channels), std::vector<float>(size_t(room)));
                m_convCapacity = room;
            }
            std::vector<uint8_t *> planes(size_t(m_in.channels));
            for (int c = 0; c < m_in.channels; ++c)
                planes[size_t(c)] = reinterpret_cast<uint8_t *>(m_conv[size_t(c)].data());
            const uint8_t *in[1] = {data};
            int got = swr_convert(m_swr, planes.data(), room, data ? in : nullptr, frames);
            if (got < 0)
                throw Failure("sample conversion failed");
            if (got > 0 &&
                av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(planes.data()), got) < got)
                throw Failure("out of memory");
        }
        // The encoder wants full frames except for the last one. With AAC's 1024 samples, 4096
        // input frames at an unchanged rate leave as four frames; a remainder waits in the queue
        // for the next call.
        while (av_audio_fifo_size(m_fifo) >= m_enc->frame_size)
            encodeFromFifo(m_enc->frame_size);
    }

    void finish()
    {
        feed(nullptr, 0);
        if (int left = av_audio_fifo_size(m_fifo))
            encodeFromFifo(left); // the encoder takes a short last frame
        sendFrame(nullptr);
        int err = av_write_trailer(m_oc);
        if (err < 0)
            throw Failure("cannot finish the MP4 file: " + writeError(err));
        avio_flush(m_oc->pb);
        checkOutput();
        completeLengths();
        m_out.sync();
        if (m_out.layoutKnown)
            rewriteAsPlainFile();
        int fd = m_out.fd;
        m_out.fd = -1;
        if (::close(fd) != 0)
            throw Failure(std::string("closing the output file: ") + std::strerror(errno));
    }

private:
    // The header's lengths, now that they are known: the input's samples (at the encoder's
    // rate) and the padding of the last frame. A duration that does not fit a 32-bit field
    // stays unknown (0) there.
    void completeLengths()
    {
        const uint64_t samples = uint64_t(m_nextPts);
        const uint64_t coded = m_packets * uint64_t(m_enc->frame_size);
        const uint64_t padding = coded > samples + m_priming ? coded - samples - m_priming : 0;
        auto be = [](uint64_t v, int bytes) {
            std::vector<uint8_t> out;
            for (int i = bytes - 1; i >= 0; --i)
                out.push_back(uint8_t(v >> (8 * i)));
            return out;
        };
        const uint64_t narrow = samples <= UINT32_MAX ? samples : 0;
        m_out.patch(m_fields.mvhdDuration, m_fields.mvhdWide ? be(samples, 8) : be(narrow, 4));
        m_out.patch(m_fields.tkhdDuration, m_fields.tkhdWide ? be(samples, 8) : be(narrow, 4));
        m_out.patch(m_fields.elstDuration, be(samples, 8));
        m_out.patch(m_fields.mehdDuration, be(samples, 8));
        const std::string text =
            gaplessText(m_priming, uint32_t(std::min<uint64_t>(padding, UINT32_MAX)), samples);
        m_out.patch(m_fields.gapless, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // A finished file becomes a plain MP4, as readers know it best (FFmpeg takes a fragmented
    // file's length from its fragments, priming included): a full moov is added at the end,
    // whose sample tables point into the fragments' mdat boxes, then the first moov and every
    // moof are turned into free boxes. Each step is on the disk before the next, so that a
    // file cut short on the way still plays whole: first as the fragmented file it was (a
    // second moov is skipped), then from the moov at its end.
    void rewriteAsPlainFile()
    {
        // Each mdat holds the next packets, whole.
        std::vector<uint32_t> perChunk;
        size_t next = 0;
        for (const auto &mdat : m_out.mdats) {
            uint64_t bytes = 0;
            uint32_t n = 0;
            while (next < m_sizes.size() && bytes < mdat.second) {
                bytes += m_sizes[next++];
                ++n;
            }
            if (bytes != mdat.second || n == 0)
                return; // not as we wrote it: the file stays fragmented
            perChunk.push_back(n);
        }
        if (next != m_sizes.size() || m_out.mdats.empty() || m_out.moofs.empty())
            return;

        std::vector<Box> tree = m_header;
        Box *moov = nullptr;
        for (Box &b : tree)
            if (b.type == "moov")
                moov = &b;
        Box *trak = child(*moov, "trak");
        Box *mdia = trak ? child(*trak, "mdia") : nullptr;
        Box *minf = mdia ? child(*mdia, "minf") : nullptr;
        Box *stbl = minf ? child(*minf, "stbl") : nullptr;
        Box *mdhd = mdia ? child(*mdia, "mdhd") : nullptr;
        Box *elst = child(*trak, "edts") ? child(*child(*trak, "edts"), "elst") : nullptr;
        if (!trak || !stbl || !mdhd || !elst || !child(*stbl, "stsd"))
            return;
        const uint64_t samples = uint64_t(m_nextPts);
        uint64_t media = 0;
        for (uint32_t d : m_durations)
            media += d;
        Box &mvhd = *child(*moov, "mvhd");
        Box &tkhd = *child(*trak, "tkhd");
        if (mvhd.head[0] == 1)
            setBE(mvhd.head, 24, samples, 8);
        else
            setBE(mvhd.head, 16, samples <= UINT32_MAX ? samples : 0, 4);
        if (tkhd.head[0] == 1)
            setBE(tkhd.head, 28, samples, 8);
        else
            setBE(tkhd.head, 20, samples <= UINT32_MAX ? samples : 0, 4);
        if (mdhd->head[0] == 1)
            setBE(mdhd->head, 24, media, 8);
        else
            setBE(mdhd->head, 16, media <= UINT32_MAX ? media : 0, 4);
        setBE(elst->head, 8, samples, 8);
        moov->kids.erase(std::remove_if(moov->kids.begin(), moov->kids.end(),
                                        [](const Box &b) { return b.type == "mvex"; }),
                         moov->kids.end());
        if (Box *udta = child(*moov, "udta"))
            if (Box *meta = child(*udta, "meta"))
                if (Box *ilst = child(*meta, "ilst"))
                    if (!ilst->kids.empty() && ilst->kids.back().type == "----")
                        if (Box *data = child(ilst->kids.back(), "data")) {
                            const uint64_t coded = m_packets * uint64_t(m_enc->frame_size);
                            const uint64_t padding =
                                coded > samples + m_priming ? coded - samples - m_priming : 0;
                            const std::string t = gaplessText(
                                m_priming, uint32_t(std::min<uint64_t>(padding, UINT32_MAX)),
                                samples);
                            data->head.resize(8);
                            data->head.insert(data->head.end(), t.begin(), t.end());
                        }

        std::vector<uint8_t> stts, stsc, stsz, co64;
        putBE32(stts, 0);
        putBE32(stts, 0);
        uint32_t runs = 0;
        for (size_t i = 0; i < m_durations.size();) {
            size_t j = i;
            while (j < m_durations.size() && m_durations[j] == m_durations[i])
                ++j;
            putBE32(stts, uint32_t(j - i));
            putBE32(stts, m_durations[i]);
            ++runs;
            i = j;
        }
        setBE(stts, 4, runs, 4);
        putBE32(stsc, 0);
        putBE32(stsc, 0);
        runs = 0;
        for (size_t c = 0; c < perChunk.size(); ++c) {
            if (c > 0 && perChunk[c] == perChunk[c - 1])
                continue;
            putBE32(stsc, uint32_t(c + 1));
            putBE32(stsc, perChunk[c]);
            putBE32(stsc, 1);
            ++runs;
        }
        setBE(stsc, 4, runs, 4);
        putBE32(stsz, 0);
        putBE32(stsz, 0); // sizes of their own
        putBE32(stsz, uint32_t(m_sizes.size()));
        for (uint32_t z : m_sizes)
            putBE32(stsz, z);
        putBE32(co64, 0);
        putBE32(co64, uint32_t(m_out.mdats.size()));
        for (const auto &mdat : m_out.mdats)
            putBE64(co64, uint64_t(mdat.first));
        std::vector<Box> tables;
        tables.push_back(*child(*stbl, "stsd"));
        tables.push_back(leaf("stts", stts));
        tables.push_back(leaf("stsc", stsc));
        tables.push_back(leaf("stsz", stsz));
        tables.push_back(leaf("co64", co64));
        stbl->kids = std::move(tables);

        std::vector<uint8_t> bytes;
        writeBox(bytes, *moov);
        try {
            m_out.patch(m_out.end, bytes);
            m_out.sync();
        } catch (const Failure &e) {
            // A full disk, as a rule: the file stays the fragmented one it is, whole.
            if (::ftruncate(m_out.fd, off_t(m_out.end)) == 0)
                ::fdatasync(m_out.fd);
            std::fprintf(stderr, "%s: %s (the file stays fragmented)\n", kProgram, e.what());
            return;
        }
        m_out.end += int64_t(bytes.size());
        const std::vector<uint8_t> free = {'f', 'r', 'e', 'e'};
        m_out.patch(m_fields.moov + 4, free);
        m_out.sync();
        for (int64_t at : m_out.moofs)
            m_out.patch(at + 4, free);
        m_out.sync();
    }

    // The input's own rate when the format has it; else the nearest higher
    // rate it has (resampled up, nothing lost), else its highest.
    static int pickRate(const AVCodec *codec, int rate)
    {
        if (!codec->supported_samplerates)
            return rate;
        int higher = 0;
        int highest = 0;
        // The list ends with 0 and need not be sorted. With 48000, 64000 and 96000 on offer, an
        // input of 50000 gives 64000, while one of 192000 finds nothing higher and gives 96000.
        for (const int *r = codec->supported_samplerates; *r; ++r) {
            if (*r == rate)
                return rate;
            if (*r > rate && (higher == 0 || *r < higher))
                higher = *r;
            if (*r > highest)
                highest = *r;
        }
        return higher ? higher : highest;
    }

    void encodeFromFifo(int samples)
    {
        // The encoder may still hold a reference to the previous frame's samples, so the frame
        // gets a fresh buffer here instead of being overwritten.
        av_frame_unref(m_frame);
        m_frame->nb_samples = samples;
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = m_enc->sample_rate;
        if (av_channel_layout_copy(&m_frame->ch_layout, &m_enc->ch_layout) < 0 ||
            av_frame_get_buffer(m_frame, 0) < 0)
            throw Failure("out of memory");
        if (av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(m_frame->data), samples) <
            samples)
            throw Failure("sample queue failed");
        // The time base is one sample, so timestamps are plain sample counts: 0, 1024, 2048 and so
        // on for full frames.
        m_frame->pts = m_nextPts;
        m_nextPts += samples;
        sendFrame(m_frame);
    }

    void sendFrame(AVFrame *frame)
    {
        int err = avcodec_send_frame(m_enc, frame);
        if (err < 0)
            throw Failure("AAC encoding failed: " + avErr(err));
        for (;;) {
            err = avcodec_receive_packet(m_enc, m_pkt);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                break;
            if (err < 0)
                throw Failure("AAC encoding failed: " + avErr(err));
            ++m_packets;
            const int64_t pts = m_pkt->pts;
            // The last frame ends where the input did: the rest of it is padding.
            if (pts != AV_NOPTS_VALUE && m_pkt->duration > 0 && pts + m_pkt->duration > m_nextPts)
                m_pkt->duration = std::max<int64_t>(1, m_nextPts - pts);
            m_sizes.push_back(uint32_t(m_pkt->size));
            m_durations.push_back(uint32_t(std::max<int64_t>(0, m_pkt->duration)));
            av_packet_rescale_ts(m_pkt, m_enc->time_base, m_oc->streams[0]->time_base);
            m_pkt->stream_index = 0;
            err = av_interleaved_write_frame(m_oc, m_pkt);
            if (err < 0)
                throw Failure("writing the MP4 file: " + writeError(err));
            checkOutput();
            // What reached the file survives a kill at once; about once a second it is
            // pushed to the disk too, to survive a power loss.
            if (pts - m_syncedPts >= int64_t(kSyncSeconds) * m_enc->sample_rate) {
                m_out.syncIfGrown();
                m_syncedPts = pts;
            }
        }
    }

    std::string writeError(int err) const
    {
        return m_out.error ? std::string(std::strerror(m_out.error)) : avErr(err);
    }

    // Write errors can stay in the I/O context without showing in the return value of a muxer
    // call, so both places are looked at after packets and flushes.
    void checkOutput() const
    {
        if (m_out.error || (m_oc->pb && m_oc->pb->error < 0))
            throw Failure("writing \"" + m_opt.output + "\": " +
                          (m_out.error ? std::strerror(m_out.error) : avErr(m_oc->pb->error)));
    }

    const Options &m_opt;
    const WaveFormat &m_in;
    OutputFile m_out;
    AVFormatContext *m_oc = nullptr;
    AVCodecContext *m_enc = nullptr;
    SwrContext *m_swr = nullptr;
    AVAudioFifo *m_fifo = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_pkt = nullptr;
    std::vector<std::vector<float>> m_conv;
    int m_convCapacity = 0;
    int64_t m_nextPts = 0;
    int64_t m_syncedPts = 0;
    uint64_t m_packets = 0;
    uint32_t m_priming = 0;
    HeaderFields m_fields;
    std::vector<Box> m_header;         // the header as written, as boxes
    std::vector<uint32_t> m_sizes;     // of every packet, in order
    std::vector<uint32_t> m_durations; // in samples
};

} // namespace

int main(int argc, char **argv)
{
    Options opt = parseArgs(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    try {
        WaveFormat fmt = readWaveHeader(STDIN_FILENO, opt.ignoreLength);
        Encoder enc(opt, fmt);
        enc.open();

        const size_t blockFrames = 4096;
        std::vector<uint8_t> buf(blockFrames * size_t(fmt.blockAlign));
        size_t pending = 0; // bytes of an incomplete frame carried to the next read
        uint64_t left = fmt.dataBytes;
        for (;;) {
            // pending stays below one frame, so there is room in the buffer; want can reach 0 only
            // when the announced data length is used up.
            size_t want = buf.size() - pending;
            if (left != UINT64_MAX && want > left)
                want = size_t(left);
            if (want == 0)
                break;
            // Plain read() instead of readFully(): a live recording arrives in small pieces, and
            // each is encoded as it comes rather than held back until 4096 frames are there.
            ssize_t n = ::read(STDIN_FILENO, buf.data() + pending, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure(std::string("reading standard input: ") + std::strerror(errno));
            if (n == 0)
                break;
            if (left != UINT64_MAX)
                left -= uint64_t(n);
            size_t have = pending + size_t(n);
            int frames = int(have / size_t(fmt.blockAlign));
            if (frames > 0)
                enc.feed(buf.data(), frames);
            // With 4-byte frames and 10 bytes at hand, 2 frames are fed and the last 2 bytes move
            // to the front, where the next read continues behind them. Bytes of a frame still
            // incomplete at the end of the input are not fed.
            pending = have - size_t(frames) * size_t(fmt.blockAlign);
            if (pending)
                std::memmove(buf.data(), buf.data() + have - pending, pending);
        }
        enc.finish();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
    return 0;
}
