// Where a new connection to a live stream takes up from the last one (see StreamJoin.h).
#include "StreamJoin.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

namespace streamjoin
{

namespace
{

// Where several places fit, the one taken must agree with both connections' clocks to within
// this; a single place that fits the audio is taken unless the clocks say it is absurd.
constexpr int64_t kAirToleranceUs = 5'000'000;
constexpr int64_t kAirAbsurdUs = 60'000'000;
// How far into the new connection's output a place is looked for by samples (a lossy decoder
// starts a connection with a frame or two of its own).
constexpr int64_t kSampleSearchSeconds = 2;
constexpr uint64_t kBase = 0x100000001B3ull * 0x9E3779B97F4A7C15ull | 1ull;

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A frame as a number: its bytes as they are, up to 8 of them (the polynomial of the block hash
// spreads them); longer frames by their hash.
uint64_t FrameValue(const uint8_t *p, int frameBytes)
{
    // Fixed sizes, so that the copies are loads rather than calls.
    switch (frameBytes) {
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    default:
        if (frameBytes < 8) {
            uint64_t v = 0;
            std::memcpy(&v, p, size_t(frameBytes));
            return v;
        }
        return HashBytes(p, size_t(frameBytes));
    }
}

bool SameFrames(const uint8_t *a, const uint8_t *b, int frameBytes)
{
    return std::memcmp(a, b, size_t(frameBytes)) == 0;
}

uint64_t Power(uint64_t b, int64_t e)
{
    uint64_t r = 1;
    while (e > 0) {
        if (e & 1)
            r *= b;
        b *= b;
        e >>= 1;
    }
    return r;
}

int64_t AirOf(int64_t airUs, int64_t frame, int rate)
{
    return airUs + frame * 1'000'000 / rate;
}

struct Candidate {
    int64_t skip;
    int64_t mismatchUs; // -1: not known
};

void AddCandidate(std::vector<Candidate> &v, Candidate c)
{
    for (const Candidate &o : v)
        if (o.skip == c.skip)
            return;
    v.push_back(c);
}

Match Choose(const std::vector<Candidate> &v, bool bySamples)
{
    Match m;
    m.bySamples = bySamples;
    if (v.empty())
        return m;
    if (v.size() == 1) {
        if (v[0].skip >= 0 && v[0].mismatchUs <= kAirAbsurdUs) {
            m.found = true;
            m.skip = v[0].skip;
        }
        return m;
    }
    // Several places fit (the audio repeats itself): the clocks decide.
    const Candidate *best = nullptr;
    for (const Candidate &c : v) {
        if (c.mismatchUs < 0 || c.skip < 0)
            continue;
        if (!best || c.mismatchUs < best->mismatchUs)
            best = &c;
    }
    if (best && best->mismatchUs <= kAirToleranceUs) {
        m.found = true;
        m.skip = best->skip;
    }
    return m;
}

int64_t Mismatch(const Tail &old, int64_t oldFrame, int64_t headAirUs, int64_t newFrame)
{
    if (!old.airUs || !headAirUs || old.rate <= 0)
        return -1;
    const int64_t d = AirOf(headAirUs, newFrame, old.rate) - AirOf(old.airUs, oldFrame, old.rate);
    return d < 0 ? -d : d;
}

} // namespace

uint64_t HashBytes(const uint8_t *data, size_t size)
{
    uint64_t h = Mix(size);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        h = Mix(h ^ v);
    }
    uint64_t rest = 0;
    std::memcpy(&rest, data + i, size - i);
    return Mix(h ^ rest ^ (uint64_t(size - i) << 56));
}

uint64_t HashBlock(const uint8_t *pcm, int64_t frames, int frameBytes)
{
    // Every output frame of a live stream passes here: a multiply and an add a frame, in four
    // chains side by side (frame 4j + r goes to chain r with base^4; the chains then join as
    // the digits of one number in base^4 would).
    const uint64_t first = frames > 0 ? FrameValue(pcm, frameBytes) : 0;
    uint64_t differ = 0;
    uint64_t h = 0;
    int64_t f = 0;
    if (frames % 4 == 0) {
        const uint64_t b2 = kBase * kBase, b4 = b2 * b2;
        uint64_t c[4] = {0, 0, 0, 0};
        for (; f < frames; f += 4) {
            for (int r = 0; r < 4; ++r) {
                const uint64_t v = FrameValue(pcm + (f + r) * frameBytes, frameBytes);
                differ |= v ^ first;
                c[r] = c[r] * b4 + v;
            }
        }
        h = ((c[0] * kBase + c[1]) * kBase + c[2]) * kBase + c[3];
    }
    for (; f < frames; ++f) {
        const uint64_t v = FrameValue(pcm + f * frameBytes, frameBytes);
        differ |= v ^ first;
        h = h * kBase + v;
    }
    if (!differ)
        return 0;
    return h ? h : 1;
}

Match MatchPackets(const Tail &old, const std::vector<Packet> &head, int64_t headAirUs)
{
    std::vector<Candidate> candidates;
    if (old.packets.empty() || head.empty())
        return {};
    const size_t last = old.packets.size() - 1;
    std::unordered_multimap<uint64_t, size_t> where;
    for (size_t j = 0; j <= last; ++j)
        where.emplace(old.packets[j].hash, j);
    for (size_t i = 0; i < std::min(kLeadPackets, head.size()); ++i) {
        auto range = where.equal_range(head[i].hash);
        for (auto it = range.first; it != range.second; ++it) {
            const size_t j = it->second;
            // The rest of the old connection's end must follow, packet for packet; its very
            // last packet may have been cut short when the connection went.
            bool ok = true;
            for (size_t k = 1; j + k <= last; ++k) {
                if (i + k >= head.size() || head[i + k].hash != old.packets[j + k].hash) {
                    ok = j + k == last;
                    break;
                }
            }
            if (!ok)
                continue;
            AddCandidate(candidates,
                         {head[i].start + (old.delivered - old.packets[j].start),
                          Mismatch(old, old.packets[j].start, headAirUs, head[i].start)});
        }
    }
    return Choose(candidates, false);
}

Match MatchSamples(const Tail &old, const uint8_t *pcm, int64_t frames, int64_t headAirUs)
{
    const int fb = old.frameBytes;
    if (old.blocks.empty() || fb <= 0 || frames < kBlockFrames)
        return {};
    std::unordered_multimap<uint64_t, size_t> where;
    for (size_t b = 0; b < old.blocks.size(); ++b)
        if (old.blocks[b].hash)
            where.emplace(old.blocks[b].hash, b);
    if (where.empty())
        return {};
    std::vector<Candidate> candidates;
    const uint64_t top = Power(kBase, kBlockFrames - 1);
    const int64_t lastOffset =
        std::min(frames - kBlockFrames, int64_t(old.rate) * kSampleSearchSeconds);
    uint64_t h = 0;
    int64_t alike = 0; // frames before the window's end equal to their predecessor, in a row
    for (int64_t f = 0; f < kBlockFrames; ++f) {
        const uint8_t *p = pcm + f * fb;
        alike = f > 0 && SameFrames(p, p - fb, fb) ? alike + 1 : 0;
        h = h * kBase + FrameValue(p, fb);
    }
    for (int64_t o = 0;; ++o) {
        const bool flat = alike >= kBlockFrames - 1;
        const uint64_t key = h ? h : 1;
        if (!flat) {
            auto range = where.equal_range(key);
            for (auto it = range.first; it != range.second; ++it) {
                const size_t b = it->second;
                const int64_t p = old.blocks[b].start;
                bool ok = true;
                for (size_t n = b + 1; n < old.blocks.size() && ok; ++n) {
                    const int64_t at = o + (old.blocks[n].start - p);
                    if (at + kBlockFrames > frames) {
                        ok = false;
                        break;
                    }
                    ok = HashBlock(pcm + at * fb, kBlockFrames, fb) == old.blocks[n].hash;
                }
                if (ok)
                    AddCandidate(candidates,
                                 {o + (old.delivered - p), Mismatch(old, p, headAirUs, o)});
            }
        }
        if (o >= lastOffset)
            break;
        // Slide the window one frame on.
        const uint8_t *out = pcm + o * fb;
        const uint8_t *in = pcm + (o + kBlockFrames) * fb;
        h = (h - FrameValue(out, fb) * top) * kBase + FrameValue(in, fb);
        alike = SameFrames(in, in - fb, fb) ? alike + 1 : 0;
    }
    return Choose(candidates, true);
}

// ---- TailBuilder -----------------------------------------------------------------------

void TailBuilder::Start(const std::string &url)
{
    m_url = url;
    m_started = true;
}

void TailBuilder::SetFormat(int rate, int frameBytes)
{
    if (m_rate > 0)
        return;
    m_rate = rate;
    m_frameBytes = frameBytes;
    m_blockBuf.assign(size_t(kBlockFrames * frameBytes), 0);
}

void TailBuilder::PacketRead(uint64_t hash, int64_t pts)
{
    if (!Started())
        return;
    // A decoder that never gives a frame for some packets leaves them here: they count as
    // dropped once later frames come, and never pile up.
    if (m_pending.size() >= 64) {
        m_packetsAll.push_back({m_pending.front().hash, m_produced, 0});
        m_pending.erase(m_pending.begin());
    }
    m_pending.push_back({hash, pts});
}

void TailBuilder::PacketDropped()
{
    if (!Started() || m_pending.empty())
        return;
    m_packetsAll.push_back({m_pending.back().hash, m_produced, 0});
    m_pending.pop_back();
}

void TailBuilder::FrameDecoded(int64_t pts, int64_t frames, int64_t nowUs)
{
    if (!Started() || m_rate <= 0)
        return;
    size_t k = 0;
    bool found = false;
    if (pts != INT64_MIN) {
        for (; k < m_pending.size(); ++k)
            if (m_pending[k].pts == pts) {
                found = true;
                break;
            }
    } else if (!m_pending.empty()) {
        found = true;
    }
    if (found) {
        // Packets before it gave no audio (the decoder dropped them).
        for (size_t d = 0; d < k; ++d)
            m_packetsAll.push_back({m_pending[d].hash, m_produced, 0});
        m_packetsAll.push_back({m_pending[k].hash, m_produced, frames});
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(k) + 1);
    } else if (!m_packetsAll.empty()) {
        m_packetsAll.back().frames += frames; // a second frame of the same packet
    }
    m_produced += frames;
    m_decoded += frames;
    // Nothing arrives before it went on air: the connection's first frame went on air no
    // later than any arrival less the audio that had come by then.
    const int64_t air = nowUs - m_decoded * 1'000'000 / m_rate;
    m_firstAirUs = std::min(m_firstAirUs, air);
    Trim();
}

void TailBuilder::Delivered(const uint8_t *pcm, int64_t frames)
{
    if (!Started() || m_rate <= 0)
        return;
    const int fb = m_frameBytes;
    while (frames > 0) {
        const int64_t n = std::min(frames, kBlockFrames - m_blockFill);
        std::memcpy(m_blockBuf.data() + m_blockFill * fb, pcm, size_t(n * fb));
        m_blockFill += n;
        pcm += n * fb;
        frames -= n;
        m_delivered += n;
        if (m_blockFill == kBlockFrames) {
            if (m_blockHashes.empty())
                m_blocksFrom = m_delivered - kBlockFrames;
            m_blockHashes.push_back(HashBlock(m_blockBuf.data(), kBlockFrames, fb));
            m_blockFill = 0;
        }
    }
    Trim();
}

void TailBuilder::Skipped(int64_t skip)
{
    if (!Started() || skip <= 0)
        return;
    m_skipped += skip;
    m_produced -= skip;
    for (Packet &p : m_packetsAll)
        p.start -= skip;
    m_packetsAll.erase(std::remove_if(m_packetsAll.begin(), m_packetsAll.end(),
                                      [](const Packet &p) { return p.start + p.frames <= 0; }),
                       m_packetsAll.end());
    m_matched = true;
}

int64_t TailBuilder::AirUs() const
{
    const int64_t first = FirstAirUs();
    if (!first || m_rate <= 0)
        return 0;
    return AirOf(first, m_skipped, m_rate);
}

void TailBuilder::Trim()
{
    const int64_t span = int64_t(m_rate) * kTailSeconds;
    // Queues that let go of their oldest pieces as they go: what is kept is about what is held.
    const int64_t keepFrom = m_produced - span;
    while (!m_packetsAll.empty() &&
           m_packetsAll.front().start + m_packetsAll.front().frames <= keepFrom)
        m_packetsAll.pop_front();
    const size_t keep = size_t(span / kBlockFrames);
    while (m_blockHashes.size() > keep) {
        m_blockHashes.pop_front();
        m_blocksFrom += kBlockFrames;
    }
}

std::shared_ptr<const Tail> TailBuilder::Snapshot(int64_t undelivered) const
{
    const int64_t delivered = m_delivered - std::max<int64_t>(0, undelivered);
    if (delivered <= 0 || !Started() || m_rate <= 0)
        return m_before;
    auto t = std::make_shared<Tail>();
    t->url = m_url;
    t->rate = m_rate;
    t->frameBytes = m_frameBytes;
    t->delivered = delivered;
    t->airUs = AirUs();
    const int64_t keepFrom = delivered - int64_t(m_rate) * kTailSeconds;
    // A connection that took up where the one before it ended continues its audio: that
    // one's end comes first, so that a burst reaching back past this connection's start still
    // finds its place.
    if (m_matched && m_before && m_before->rate == m_rate && m_before->frameBytes == m_frameBytes) {
        const int64_t shift = -m_before->delivered;
        for (const Packet &p : m_before->packets)
            if (p.start + shift + p.frames > keepFrom)
                t->packets.push_back({p.hash, p.start + shift, p.frames});
        for (const Block &b : m_before->blocks)
            if (b.start + shift >= keepFrom)
                t->blocks.push_back({b.hash, b.start + shift});
    }
    for (const Packet &p : m_packetsAll)
        if (p.start < delivered && p.start + p.frames > keepFrom)
            t->packets.push_back(p);
    for (size_t k = 0; k < m_blockHashes.size(); ++k) {
        const int64_t start = m_blocksFrom + int64_t(k) * kBlockFrames;
        if (start + kBlockFrames <= delivered && start >= keepFrom)
            t->blocks.push_back({m_blockHashes[k], start});
    }
    return t;
}

} // namespace streamjoin
