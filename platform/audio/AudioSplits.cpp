// Split streams.
//
// Split streams share one decoding source. What is read from the source goes
// straight into a ring of the group, and every split reads the ring with a
// cursor of its own; whichever split reaches the end of what was read reads
// the next piece of the source, so each split gets the whole source in order.
// The ring is as large as the splits that play need (at least four seconds
// at most): a split that plays and falls further behind than that skips to
// the oldest frame the ring still holds, and counts what it lost.
//
// A split hands out a block but moves its cursor only once the block was
// taken (commit): a block its playback thread drops because the split was
// stopped meanwhile is handed out again, so a split stopped and freed, and the
// split that takes its place on the same URL stream opened again (a file
// rotation), meet at the same frame.
//
// A split that was stopped, played again, starts at what is being read now:
// a monitor ticked on later plays live rather than what its split held. So a
// stopped split keeps nothing: the ring does not grow for it, and what it has
// not taken is written over as the others need the room. When the source ends
// (a server closing its connection, the end of a file) every split ends once
// it has played what it holds: it reports STOPPED and its END syncs fire.
//
// A split whose encoder died keeps the frames from the first one its program
// did not read, and the split in its place on the URL stream opened again
// starts there: only what was inside the dead program is lost.
//
// A cut at a moment makes a split hand out only the frames read from the
// source before it, and then hold: the split created in its place on the
// same URL stream opened again goes on with the first frame read at or after
// the cut, so the files on either side of a rotation meet at that moment. A
// read that waited for the network brought frames that arrived while it
// waited: they are taken to have come evenly over that time, so a cut falls
// within a read, near the frame that came at the cut.
#include "AudioCore.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace audiolayer
{

namespace
{

constexpr int kSplitBufferMs = 4000;  // what a playing split may lag behind the source, at least
constexpr long kMaxReadFrames = 4096; // what one read of the source takes at most
constexpr uint64_t kFirstCapFrames = 8192; // the ring before any split lags

int64_t nowEpochUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t powerOfTwoAtLeast(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// What a split playing from a URL stream keeps behind its cursor: what its
// encoders' programs may not yet have read of what it handed them (their pipes
// and queues), should one die and the split taking its place begin there. At
// least this much, and back to the first frame they may not have read when
// that is further (a burst handed out at once).
constexpr int kUnreadKeepMs = 500;

// How long a split stopped while it played, or freed, keeps its frames for
// the split that may take its place: as long as a freed URL stream waits to
// be opened again.
constexpr auto kKeepAfterStop = std::chrono::milliseconds(3000);

// A split whose frames the ring keeps: one that plays (or is paused), one not
// yet played, a decoding one, which its owner reads, and for a while one
// stopped while it played.
bool keepsFramesLocked(const Split &sp, Clock::time_point now)
{
    return sp.decode || !sp.toHead || now < sp.keepUntil;
}

// Doubles the ring, keeping every frame from tail to head: with the capacity
// doubled, frame i moves from slot i & (C - 1) to i & (2C - 1), which is the
// same slot or the one C further on, in the half not in use so far.
void growRingLocked(SplitGroup &g)
{
    const uint64_t c = g.capFrames;
    for (uint64_t i = g.tail; i < g.head;) {
        const uint64_t spanEnd = std::min(g.head, (i | (c - 1)) + 1);
        if (i & c) {
            const uint64_t slot = i & (c - 1);
            std::memcpy(g.ring + (slot + c) * g.frameBytes, g.ring + slot * g.frameBytes,
                        size_t(spanEnd - i) * g.frameBytes);
        }
        i = spanEnd;
    }
    g.capFrames = c * 2;
}

// Makes room for `want` frames at head (growing the ring for the splits that
// keep their frames, and writing over the oldest beyond that) and gives how
// many of them fit before the ring wraps. Caller holds g.m.
long reserveLocked(SplitGroup &g, long want)
{
    const Clock::time_point now = Clock::now();
    uint64_t oldest = g.head;
    const uint64_t unread = uint64_t(g.rate) * kUnreadKeepMs / 1000;
    for (const auto &w : g.splits)
        if (auto sp = w.lock()) {
            if (keepsFramesLocked(*sp, now))
                oldest = std::min(oldest, sp->cursor);
            if (g.live && !sp->decode && !sp->toHead) {
                uint64_t keep = sp->cursor - std::min(sp->cursor, unread);
                if (sp->unreadKnown)
                    keep = std::min(keep, sp->unreadFrom);
                oldest = std::min(oldest, keep);
            }
            if (sp->resumeSet)
                oldest = std::min(oldest, sp->resumeFrame);
        }
    for (const auto &p : g.released)
        if (now < p.keepUntil)
            oldest = std::min(oldest, p.cursor);
    for (size_t k = g.carryNext; k < g.carry.size(); ++k)
        if (now < g.carry[k].keepUntil)
            oldest = std::min(oldest, g.carry[k].cursor);
    oldest = std::max(oldest, g.tail);
    while (g.head + uint64_t(want) - oldest > g.capFrames && g.capFrames < g.maxFrames)
        growRingLocked(g);
    const uint64_t toWrap = g.capFrames - (g.head & (g.capFrames - 1));
    want = long(std::min<uint64_t>(uint64_t(want), toWrap));
    if (g.head + uint64_t(want) > g.tail + g.capFrames)
        g.tail = g.head + uint64_t(want) - g.capFrames;
    return want;
}

void addAnchorLocked(SplitGroup &g, uint64_t frame, int64_t us)
{
    if (g.anchorCount == SplitGroup::kAnchors) {
        g.anchorFirst = (g.anchorFirst + 1) % SplitGroup::kAnchors;
        --g.anchorCount;
    }
    g.anchors[(g.anchorFirst + g.anchorCount) % SplitGroup::kAnchors] = {frame, us};
    ++g.anchorCount;
}

// Reads the next piece of the source for the whole group, straight into the
// ring. Called with g.m held through lk and g.reading clear; returns with it
// held.
void readSourceLocked(SplitGroup &g, std::unique_lock<std::mutex> &lk, long frames)
{
    g.reading = true;
    const long want = reserveLocked(g, std::clamp<long>(frames, 1024, kMaxReadFrames));
    const uint64_t at = g.head;
    uint8_t *dst = g.ring + (at & (g.capFrames - 1)) * g.frameBytes;
    lk.unlock();
    long n = -1;
    int error = BASS_OK;
    if (auto src = g.source.lock()) {
        bool gone;
        {
            std::lock_guard<std::mutex> sg(src->m);
            gone = src->freed;
        }
        if (!gone) {
            n = src->pull(dst, want);
            if (n <= 0)
                error = src->sourceEndError();
        } else {
            error = BASS_ERROR_ENDED;
        }
    } else {
        error = BASS_ERROR_ENDED;
    }
    const int64_t readUs = nowEpochUs();
    lk.lock();
    g.reading = false;
    if (n <= 0) {
        g.ended = true;
        g.endError = error;
    } else {
        addAnchorLocked(g, at, readUs);
        g.head = at + uint64_t(n);
    }
    g.cv.notify_all();
}

// Copies frames [from, from + n) of the ring to dst in the split's channels.
void copyOutLocked(const SplitGroup &g, const Split &sp, uint64_t from, long n, uint8_t *dst)
{
    const size_t sb = size_t(g.srcSampleBytes);
    const size_t outFb = sp.map.size() * sb;
    while (n > 0) {
        const uint64_t slot = from & (g.capFrames - 1);
        const long span = long(std::min<uint64_t>(uint64_t(n), g.capFrames - slot));
        const uint8_t *src = g.ring + slot * g.frameBytes;
        if (sp.identity) {
            std::memcpy(dst, src, size_t(span) * g.frameBytes);
        } else if (sb == 2) {
            const auto *in = reinterpret_cast<const int16_t *>(src);
            auto *out = reinterpret_cast<int16_t *>(dst);
            const size_t inC = size_t(g.srcChans), outC = sp.map.size();
            for (long f = 0; f < span; ++f)
                for (size_t c = 0; c < outC; ++c)
                    out[size_t(f) * outC + c] = in[size_t(f) * inC + size_t(sp.map[c])];
        } else {
            for (long f = 0; f < span; ++f)
                for (size_t c = 0; c < sp.map.size(); ++c)
                    std::memcpy(dst + size_t(f) * outFb + c * sb,
                                src + size_t(f) * g.frameBytes + size_t(sp.map[c]) * sb, sb);
        }
        dst += size_t(span) * outFb;
        from += uint64_t(span);
        n -= span;
    }
}

} // namespace

SplitGroup::~SplitGroup()
{
    if (ring)
        munmap(ring, size_t(maxFrames) * frameBytes);
}

uint64_t SplitGroup::firstFrameReadFromLocked(int64_t us) const
{
    // The oldest read that returned at or after `us`.
    size_t k = anchorCount;
    while (k > 0 && anchors[(anchorFirst + k - 1) % kAnchors].readUs >= us)
        --k;
    if (k == anchorCount)
        return head;
    const Anchor &a = anchors[(anchorFirst + k) % kAnchors];
    const uint64_t end =
        k + 1 < anchorCount ? anchors[(anchorFirst + k + 1) % kAnchors].frame : head;
    const uint64_t n = end - a.frame;
    // Its frames arrived from when the read before it returned, or from as
    // long before its own return as they play, whichever is later.
    int64_t from = a.readUs - int64_t(n * 1000000 / uint64_t(rate));
    if (k > 0)
        from = std::max(from, anchors[(anchorFirst + k - 1) % kAnchors].readUs);
    if (us <= from || a.readUs <= from)
        return a.frame;
    // Frame i of the read arrived at from + (i + 1) / n of the span.
    const uint64_t i =
        uint64_t((us - from) * int64_t(n) + (a.readUs - from) - 1) / uint64_t(a.readUs - from) - 1;
    return a.frame + std::min(i, n - 1);
}

long Split::pull(void *dst, long frames)
{
    SplitGroup &g = *group;
    std::unique_lock<std::mutex> lk(g.m);
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kBlockMs * 2);
    uint64_t limit;
    for (;;) {
        if (cursor < g.tail) {
            // Written over before it was taken.
            if (keepsFramesLocked(*this, Clock::now()))
                lost += g.tail - cursor;
            cursor = g.tail;
        }
        limit = g.head;
        if (cutUs != 0) {
            limit = g.firstFrameReadFromLocked(cutUs);
            // Held at the cut once what comes next arrived after it. Until a
            // read of the source has returned after the cut, the frames that
            // came before it may still be waiting to be read.
            if (cursor >= limit && limit < g.head)
                return -3;
        }
        if (cursor < limit || g.ended)
            break;
        if (g.reading) {
            if (g.cv.wait_until(lk, giveUp) == std::cv_status::timeout)
                break;
            continue;
        }
        readSourceLocked(g, lk, frames);
    }
    const long n = long(std::min<uint64_t>(limit - std::min(limit, cursor), uint64_t(frames)));
    if (n == 0)
        return g.ended && cursor >= g.head ? 0 : -2;
    copyOutLocked(g, *this, cursor, n, static_cast<uint8_t *>(dst));
    return n;
}

void Split::commit(long frames)
{
    // Where its encoders' programs have read up to: a queue that took a burst at once can hold
    // more than the ring's usual margin.
    bool known = false;
    uint64_t from = 0;
    for (auto &e : encoders) {
        std::lock_guard<std::mutex> g(e->m);
        uint64_t f = 0;
        if (e->stopped || e->paused || !e->firstUnreadLocked(f))
            continue;
        from = known ? std::min(from, f) : f;
        known = true;
    }
    std::lock_guard<std::mutex> lk(group->m);
    cursor += uint64_t(frames);
    unreadKnown = known;
    unreadFrom = from;
}

uint64_t Split::pulledFromLocked()
{
    std::lock_guard<std::mutex> lk(group->m);
    return cursor;
}

void Split::resumeAt(uint64_t frame)
{
    std::lock_guard<std::mutex> lk(group->m);
    if (frame < group->tail)
        frame = group->tail; // written over already
    resumeFrame = resumeSet ? std::min(resumeFrame, frame) : frame;
    resumeSet = true;
}

int Split::sourceEndError()
{
    std::lock_guard<std::mutex> lk(group->m);
    return group->endError != BASS_OK ? group->endError : BASS_ERROR_ENDED;
}

void releaseSplitLocked(SplitGroup &group, Split &sp)
{
    auto &v = group.splits;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::weak_ptr<Split> &w) {
                               auto p = w.lock();
                               return !p || p.get() == &sp;
                           }),
            v.end());
    if (group.live) {
        const Clock::time_point now = Clock::now();
        const bool keep = keepsFramesLocked(sp, now) || sp.resumeSet;
        group.released.push_back({sp.ordinal,
                                  sp.resumeSet ? std::min(sp.cursor, sp.resumeFrame) : sp.cursor,
                                  keep ? now + kKeepAfterStop : Clock::time_point()});
    }
    group.cv.notify_all();
}

void splitStoppedLocked(Split &sp, bool played)
{
    sp.toHead = true;
    if (played)
        sp.keepUntil = Clock::now() + kKeepAfterStop;
}

bool splitSetCut(const std::shared_ptr<Split> &sp, int64_t epochMs)
{
    if (epochMs < 0) {
        setError(BASS_ERROR_ILLPARAM);
        return false;
    }
    std::lock_guard<std::mutex> lk(sp->group->m);
    sp->cutUs = epochMs * 1000;
    sp->group->cv.notify_all();
    setError(BASS_OK);
    return true;
}

uint64_t splitLost(const std::shared_ptr<Split> &sp)
{
    std::lock_guard<std::mutex> lk(sp->group->m);
    return sp->lost;
}

} // namespace audiolayer

using namespace audiolayer;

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
        std::lock_guard<std::mutex> g(src->m);
        if (!src->group) {
            auto gr = std::make_shared<SplitGroup>();
            gr->source = src;
            gr->srcChans = srcChans;
            gr->srcSampleBytes = sampleBytes;
            gr->frameBytes = size_t(srcChans) * size_t(sampleBytes);
            gr->rate = rate;
            gr->live = src->network;
            // Address space only: the pages become memory as the ring is used.
            gr->maxFrames = powerOfTwoAtLeast(uint64_t(rate) * kSplitBufferMs / 1000 +
                                              uint64_t(kMaxReadFrames));
            gr->capFrames = std::min(kFirstCapFrames, gr->maxFrames);
            void *p = mmap(nullptr, size_t(gr->maxFrames) * gr->frameBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                setError(BASS_ERROR_MEM);
                return 0;
            }
            gr->ring = static_cast<uint8_t *>(p);
            src->group = gr;
        }
        group = src->group;
    }
    auto sp = std::make_shared<Split>();
    sp->kind = Kind::Split;
    sp->group = group;
    sp->map = map;
    for (size_t c = 0; c < map.size(); ++c)
        sp->identity = sp->identity && map[c] == int(c);
    sp->identity = sp->identity && int(map.size()) == srcChans;
    sp->rate = rate;
    sp->chans = int(map.size());
    sp->isFloat = flt;
    sp->decode = (flags & BASS_STREAM_DECODE) != 0;
    sp->flags = flags & (BASS_STREAM_DECODE | BASS_SAMPLE_LOOP | 0xFF000000u);
    sp->device = device;
    const DWORD spk = flags & 0x30000000u;
    sp->speaker = spk == 0x10000000u ? 1 : (spk == 0x20000000u ? 2 : 0);
    sp->live = group->live;
    {
        std::lock_guard<std::mutex> g(group->m);
        // A new split starts with what the group reads next, or, on a URL
        // stream opened again, where the split in its place had got to, while
        // the ring still holds it.
        sp->cursor = group->head;
        if (group->carryNext < group->carry.size()) {
            const uint64_t at = group->carry[group->carryNext++].cursor;
            if (at >= group->tail && at <= group->head)
                sp->cursor = at;
        }
        sp->ordinal = group->nextOrdinal++;
        group->released.clear(); // in use again: earlier places are stale
        group->splits.push_back(sp);
    }
    registerObject(sp);
    setError(BASS_OK);
    return sp->handle;
}
