// Where a new connection to a live stream takes up from the last one.
//
// A server sends a listener that connects a burst of what it sent before, so a listener that
// reconnects after its connection alone was cut (the station went on) gets again audio its
// last connection already delivered. What a connection delivered is kept as its tail: the
// hashes of its last compressed packets and of its decoded output in blocks, each with where
// its audio lies in what the connection handed out, and when that audio went on air. The
// start of the next connection is matched against that tail:
// - by packets, which a server sends again byte for byte (wherever its burst begins, the
//   demuxer finds the same frames; ICY metadata is stripped before);
// - where no packet matches, by decoded samples, which stay the same where the bytes differ
//   (raw PCM, which a demuxer cuts into packets wherever the stream began).
// A match must be an overlap: the new connection's start runs into the very end of what the
// old one delivered. Where several places fit (silence, a steady tone), the one whose air
// time agrees with both connections' clocks is taken. Where none fits (the station's source
// restarted: its burst holds only new audio; or the outage outlasted the burst), nothing is
// skipped.
//
// Plain data and functions; no FFmpeg, no locks.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace streamjoin
{

// Frames of decoded output per sample block; blocks start at multiples of it.
constexpr int64_t kBlockFrames = 256;
// How much of a connection's end is kept (packets and blocks), in seconds of audio.
constexpr int kTailSeconds = 25;
// Packets at the start of a new connection that may be leftovers of a frame its burst began
// inside of, before the first whole one.
constexpr size_t kLeadPackets = 8;

struct Packet {
    uint64_t hash = 0;
    int64_t start = 0;  // first output frame its audio became
    int64_t frames = 0; // output frames it became (0: the decoder dropped it)
};

struct Block {
    uint64_t hash = 0; // 0: all its frames alike (silence), no evidence
    int64_t start = 0;
};

// What a connection delivered, for the next one to find its place in it.
struct Tail {
    std::string url;
    int rate = 0;
    int frameBytes = 0;
    std::vector<Packet> packets; // oldest first; only what was delivered
    std::vector<Block> blocks;   // oldest first; whole blocks delivered
    int64_t delivered = 0;       // output frames handed out
    int64_t airUs = 0;           // air time of output frame 0 (system clock, µs); 0 unknown
};

// Where the new connection's output takes up: drop its first `skip` frames.
struct Match {
    bool found = false;
    int64_t skip = 0;
    bool bySamples = false;
};

// 64-bit hash of a packet's bytes.
uint64_t HashBytes(const uint8_t *data, size_t size);

// The hash of `frames` frames of `frameBytes` bytes each, as a block; 0 when all its frames
// are alike.
uint64_t HashBlock(const uint8_t *pcm, int64_t frames, int frameBytes);

// Matches the new connection's first packets (`head`, in its own output frames, 0 its first)
// against `old`. `headAirUs` is when the new connection's output frame 0 went on air (0:
// unknown).
Match MatchPackets(const Tail &old, const std::vector<Packet> &head, int64_t headAirUs);

// Matches the new connection's first decoded frames (`pcm`, `frames` of them, in the tail's
// format) against `old`'s blocks.
Match MatchSamples(const Tail &old, const uint8_t *pcm, int64_t frames, int64_t headAirUs);

// Builds a connection's tail as it goes: packets as they are decoded, blocks of its output as
// it is handed out, and the air time of its first frame from when its audio arrived.
class TailBuilder
{
public:
    void Start(const std::string &url);
    // The output's format, once the first frame tells it (before its FrameDecoded).
    void SetFormat(int rate, int frameBytes);
    bool Started() const { return m_started; }
    // A packet read for the decoder; `pts` ties it to the frame it becomes.
    void PacketRead(uint64_t hash, int64_t pts);
    // The packet read last gave no frame (the decoder refused it, or took it without output).
    void PacketDropped();
    // A decoded frame of `frames` output frames, from the packet of `pts` (INT64_MIN: not
    // known), produced at `nowUs` (system clock): the connection's output frames from its
    // first up to this one's end had arrived by then.
    void FrameDecoded(int64_t pts, int64_t frames, int64_t nowUs);
    // Output handed out, in order.
    void Delivered(const uint8_t *pcm, int64_t frames);
    // The first `skip` output frames were dropped (a match): what follows is frame 0.
    void Skipped(int64_t skip);
    // Packets so far, in output frames counted from the connection's first decoded one.
    std::vector<Packet> Head() const { return {m_packetsAll.begin(), m_packetsAll.end()}; }
    // When the connection's first decoded frame went on air (0: not known yet).
    int64_t FirstAirUs() const { return m_firstAirUs == INT64_MAX ? 0 : m_firstAirUs; }
    // When output frame 0 (after what was skipped) went on air.
    int64_t AirUs() const;
    // The tail for a connection that follows, given `undelivered` frames handed out but not
    // passed on by the caller (held in a ring, say). A connection that delivered nothing gives
    // the tail it took up from, if any.
    std::shared_ptr<const Tail> Snapshot(int64_t undelivered) const;
    void Inherit(std::shared_ptr<const Tail> before) { m_before = std::move(before); }
    int64_t DeliveredFrames() const { return m_delivered; }

private:
    struct Pending {
        uint64_t hash;
        int64_t pts;
    };
    void Trim();
    std::string m_url;
    bool m_started = false;
    int m_rate = 0;
    int m_frameBytes = 0;
    std::vector<Pending> m_pending;
    // Until the tail is matched and grows past its bound, every packet of the connection is
    // kept here (the head); then only the last kTailSeconds.
    std::deque<Packet> m_packetsAll;
    // Hashes of the delivered output's blocks, the first from frame m_blocksFrom.
    std::deque<uint64_t> m_blockHashes;
    int64_t m_blocksFrom = 0;
    int64_t m_produced = 0; // output frames decoded, less those skipped
    int64_t m_decoded = 0;  // output frames decoded since the connection began
    int64_t m_skipped = 0;
    int64_t m_delivered = 0; // output frames handed out
    std::vector<uint8_t> m_blockBuf;
    int64_t m_blockFill = 0;
    int64_t m_firstAirUs = INT64_MAX;
    bool m_matched = false; // took up where m_before ended
    std::shared_ptr<const Tail> m_before;
};

} // namespace streamjoin
