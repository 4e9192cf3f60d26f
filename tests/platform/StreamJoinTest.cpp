// Where a new connection to a live stream takes up from the last one: the overlap of its first
// packets or samples with the end of what the last one delivered, the choice among places that
// fit audio that repeats itself, and the tail a connection leaves (StreamJoin.h). No network.
#include "StreamJoin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace streamjoin;

namespace
{

constexpr int kRate = 44100;
constexpr int64_t kFrame = 1152; // output frames of an MP3 packet

uint64_t H(int n)
{
    return 0x1000 + uint64_t(n);
}

// Old packets: the given hashes, kFrame frames each from frame 0, all delivered.
Tail OldTail(const std::vector<uint64_t> &hashes, int64_t airUs = 0)
{
    Tail t;
    t.url = "http://station/live";
    t.rate = kRate;
    t.frameBytes = 4;
    for (size_t k = 0; k < hashes.size(); ++k)
        t.packets.push_back({hashes[k], int64_t(k) * kFrame, kFrame});
    t.delivered = int64_t(hashes.size()) * kFrame;
    t.airUs = airUs;
    return t;
}

std::vector<Packet> Head(const std::vector<uint64_t> &hashes)
{
    std::vector<Packet> v;
    for (size_t k = 0; k < hashes.size(); ++k)
        v.push_back({hashes[k], int64_t(k) * kFrame, kFrame});
    return v;
}

std::vector<uint64_t> Range(int from, int to)
{
    std::vector<uint64_t> v;
    for (int n = from; n < to; ++n)
        v.push_back(H(n));
    return v;
}

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int64_t AirAt(int64_t airUs, int64_t frame)
{
    return airUs + frame * 1000000 / kRate;
}

} // namespace

TEST(StreamJoinPackets, TheNewStartRunsIntoTheOldEndOrNothingIsSkipped)
{
    const Tail old = OldTail(Range(0, 100));
    // The old connection's last packet, cut short as it went: its bytes differ.
    Tail cutShort = OldTail(Join(Range(0, 99), {0xDEAD}));
    cutShort.packets.back().frames = 0; // the decoder gave nothing for it
    cutShort.delivered = 99 * kFrame;
    struct Case {
        const char *what;
        const Tail &old;
        std::vector<uint64_t> head;
        bool found;
        int64_t skip;
    } cases[] = {
        {"burst from packet 60 on", old, Range(60, 130), true, 40 * kFrame},
        {"a leftover of a frame first", old, Join({0xBEEF}, Range(60, 130)), true,
         kFrame + 40 * kFrame},
        {"two leftovers", old, Join({0xBEEF, 0xF00D}, Range(97, 130)), true,
         2 * kFrame + 3 * kFrame},
        {"the old end cut short", cutShort, Range(60, 130), true, 39 * kFrame},
        {"only the very last packet again", old, Range(99, 130), true, kFrame},
        {"nothing in common (a source that began again)", old, Range(500, 600), false, 0},
        {"an outage longer than the burst", old, Range(101, 200), false, 0},
        {"the head stops before the old end", old, Range(60, 80), false, 0},
        {"a match that breaks off before the end", old, Join(Range(60, 70), Range(300, 400)), false,
         0},
    };
    for (const Case &c : cases) {
        const Match m = MatchPackets(c.old, Head(c.head), 0);
        EXPECT_EQ(m.found, c.found) << c.what;
        if (m.found && c.found) {
            EXPECT_EQ(m.skip, c.skip) << c.what;
        }
    }
}

TEST(StreamJoinPackets, WhereSilenceFitsManyPlacesBothClocksChoose)
{
    // The old connection ends in ten identical (silent) packets; the new one begins in them.
    const uint64_t s = 0x5157;
    const std::vector<uint64_t> oldHashes = Join(Range(0, 90), std::vector<uint64_t>(10, s));
    const std::vector<uint64_t> headHashes = Join(std::vector<uint64_t>(8, s), Range(200, 260));
    const int64_t oldAir = 1'700'000'000'000'000;
    // In truth the new connection's first packet is old packet 96: its air time says so.
    const int64_t headAir = AirAt(oldAir, 96 * kFrame);
    const Match m = MatchPackets(OldTail(oldHashes, oldAir), Head(headHashes), headAir);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.skip, 4 * kFrame);
    // Clocks a few packets off still choose the nearest place.
    const Match near = MatchPackets(OldTail(oldHashes, oldAir), Head(headHashes), headAir + 30000);
    ASSERT_TRUE(near.found);
    EXPECT_EQ(near.skip, 3 * kFrame);
    // Without the clocks no place is better than another: nothing is skipped.
    EXPECT_FALSE(MatchPackets(OldTail(oldHashes), Head(headHashes), 0).found);
    // Clocks that agree on none of them (seconds apart): nothing either.
    EXPECT_FALSE(
        MatchPackets(OldTail(oldHashes, oldAir), Head(headHashes), headAir + 20'000'000).found);
}

TEST(StreamJoinPackets, AUniquePlaceIsTakenUnlessTheClocksCallItAbsurd)
{
    const int64_t oldAir = 1'700'000'000'000'000;
    const Tail old = OldTail(Range(0, 100), oldAir);
    const int64_t truth = AirAt(oldAir, 60 * kFrame);
    EXPECT_TRUE(MatchPackets(old, Head(Range(60, 130)), truth + 3'000'000).found)
        << "a server whose pacing drifted";
    EXPECT_FALSE(MatchPackets(old, Head(Range(60, 130)), truth + 120'000'000).found);
}

namespace
{

// Frames that count up from `from` (16-bit stereo: low and high bits), as the station's counter.
std::vector<uint8_t> Counter(int64_t from, int64_t frames)
{
    std::vector<uint8_t> v(size_t(frames) * 4);
    for (int64_t f = 0; f < frames; ++f) {
        const int64_t n = from + f;
        const int16_t l = int16_t(n & 0x7FFF), r = int16_t((n >> 15) & 0x7FFF);
        std::memcpy(&v[size_t(f) * 4], &l, 2);
        std::memcpy(&v[size_t(f) * 4 + 2], &r, 2);
    }
    return v;
}

// A tail whose delivered output was `pcm`, built as a connection builds it.
std::shared_ptr<const Tail> Delivered(const std::vector<uint8_t> &pcm, int64_t airUs = 0)
{
    TailBuilder b;
    b.Start("http://station/live.wav");
    b.SetFormat(kRate, 4);
    const int64_t frames = int64_t(pcm.size() / 4);
    b.PacketRead(H(0), 0);
    b.FrameDecoded(0, frames, airUs ? AirAt(airUs, frames) : 1);
    b.Delivered(pcm.data(), frames);
    return b.Snapshot(0);
}

} // namespace

TEST(StreamJoinSamples, RawAudioIsPlacedByItsSamplesWhereverItsPacketsBegin)
{
    const int64_t n = 5 * kRate;
    auto old = Delivered(Counter(0, n));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->delivered, n);
    EXPECT_EQ(old->blocks.size(), size_t(n / kBlockFrames));
    struct Case {
        const char *what;
        std::vector<uint8_t> head;
        bool found;
        int64_t skip;
    } cases[] = {
        {"from a frame inside a block", Counter(n - 3 * kRate + 77, 4 * kRate), true,
         3 * kRate - 77},
        {"after a few frames of its own",
         [&] {
             std::vector<uint8_t> v(100 * 4, 0x33);
             const auto c = Counter(n - kRate, 2 * kRate);
             v.insert(v.end(), c.begin(), c.end());
             return v;
         }(),
         true, 100 + kRate},
        {"new audio", Counter(10'000'000, 4 * kRate), false, 0},
        {"a gap longer than what it brings", Counter(n + 500, 2 * kRate), false, 0},
    };
    for (const Case &c : cases) {
        const Match m = MatchSamples(*old, c.head.data(), int64_t(c.head.size() / 4), 0);
        EXPECT_EQ(m.found, c.found) << c.what;
        if (m.found && c.found) {
            EXPECT_EQ(m.skip, c.skip) << c.what;
            EXPECT_TRUE(m.bySamples);
        }
    }
    // Silence is no evidence of a place.
    auto quiet = Delivered(std::vector<uint8_t>(size_t(n) * 4, 0));
    const std::vector<uint8_t> more(size_t(kRate) * 4, 0);
    EXPECT_FALSE(MatchSamples(*quiet, more.data(), kRate, 0).found);
}

TEST(StreamJoinTail, PacketsBecomeTheirFramesAndOnlyWhatWasPassedOnIsKept)
{
    TailBuilder b;
    b.Start("http://station/live");
    b.SetFormat(kRate, 4);
    // Packets 0..4; the decoder drops packet 2 (no frame with its pts comes).
    for (int k = 0; k < 5; ++k)
        b.PacketRead(H(k), k * kFrame);
    const std::vector<uint8_t> pcm(size_t(kFrame) * 4, 1);
    int64_t now = 1'000'000;
    for (int k : {0, 1, 3, 4}) {
        b.FrameDecoded(k * kFrame, kFrame, now);
        now += 1000; // a burst: everything at once
    }
    for (int k = 0; k < 4; ++k)
        b.Delivered(pcm.data(), kFrame);
    const std::vector<Packet> &head = b.Head();
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[2].hash, H(2));
    EXPECT_EQ(head[2].frames, 0) << "dropped";
    EXPECT_EQ(head[3].start, 2 * kFrame);
    // When the first frame went on air: no later than any arrival less what had come by then.
    EXPECT_EQ(b.FirstAirUs(), now - 1000 - 4 * kFrame * 1000000 / kRate);

    // A ring held on to the last packet's frames: that packet was not delivered.
    auto t = b.Snapshot(kFrame);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->delivered, 3 * kFrame);
    ASSERT_EQ(t->packets.size(), 4u);
    EXPECT_EQ(t->packets.back().hash, H(3));
    EXPECT_EQ(t->url, "http://station/live");
}

TEST(StreamJoinTail, WithoutTimeStampsEachFrameIsTheNextPacketThatGaveOne)
{
    // A live ADTS stream: no time stamps; the burst's first bytes make packets that are no
    // frames, which the decoder refuses.
    TailBuilder b;
    b.Start("http://station/live.aac");
    b.SetFormat(kRate, 4);
    for (int k = 0; k < 3; ++k) {
        b.PacketRead(H(100 + k), INT64_MIN);
        b.PacketDropped();
    }
    for (int k = 0; k < 4; ++k) {
        b.PacketRead(H(k), INT64_MIN);
        b.FrameDecoded(INT64_MIN, 1024, 1);
    }
    const std::vector<Packet> &head = b.Head();
    ASSERT_EQ(head.size(), 7u);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(head[size_t(k)].frames, 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(head[size_t(3 + k)].hash, H(k));
        EXPECT_EQ(head[size_t(3 + k)].start, 1024 * k) << "its own frame, not a refused packet's";
        EXPECT_EQ(head[size_t(3 + k)].frames, 1024);
    }
}

TEST(StreamJoinTail, AConnectionCarriesTheOneItTookUpFromOrPassesItOn)
{
    TailBuilder first;
    first.Start("http://station/live");
    first.SetFormat(kRate, 4);
    const std::vector<uint8_t> pcm(size_t(kFrame) * 4, 7);
    for (int k = 0; k < 10; ++k) {
        first.PacketRead(H(k), k);
        first.FrameDecoded(k, kFrame, 1);
        first.Delivered(pcm.data(), kFrame);
    }
    auto before = first.Snapshot(0);

    // A connection that delivered nothing passes the earlier tail on.
    TailBuilder idle;
    idle.Start("http://station/live");
    idle.SetFormat(kRate, 4);
    idle.Inherit(before);
    EXPECT_EQ(idle.Snapshot(0), before);

    // One that took up at its end (packets 7..9 again, then 10 and 11) continues it: a later
    // burst that reaches back past its start still finds its place.
    TailBuilder second;
    second.Start("http://station/live");
    second.SetFormat(kRate, 4);
    second.Inherit(before);
    for (int k = 7; k < 12; ++k) {
        second.PacketRead(H(k), k);
        second.FrameDecoded(k, kFrame, 1);
    }
    second.Skipped(3 * kFrame);
    for (int k = 10; k < 12; ++k)
        second.Delivered(pcm.data(), kFrame);
    auto after = second.Snapshot(0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->delivered, 2 * kFrame);
    std::vector<uint64_t> hashes;
    for (const Packet &p : after->packets)
        hashes.push_back(p.hash);
    EXPECT_EQ(hashes, Range(0, 12));
    EXPECT_EQ(after->packets.front().start, -10 * kFrame);
    const Match m = MatchPackets(*after, Head(Range(8, 20)), 0);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.skip, 4 * kFrame);
}
