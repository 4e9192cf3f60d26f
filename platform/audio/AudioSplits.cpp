// Split streams.
//
// Split streams share one decoding source. What is read from the source goes
// into a ring of the group (the last four seconds), and every split reads the
// ring with a cursor of its own; whichever split reaches the end of what was
// read reads the next piece of the source, so each split gets the whole
// source in order. A split that falls more than the ring behind skips to the
// oldest frame it still holds.
//
// A split hands out a block but moves its cursor only once the block was
// taken (commit): a block its playback thread drops because the split was
// stopped meanwhile is handed out again, so a split stopped and freed, and the
// split that takes its place on the same URL stream opened again (a file
// rotation), meet at the same frame.
//
// A split that was stopped, played again, starts at what is being read now:
// a monitor ticked on later plays live rather than what its split held. When
// the source ends (a server closing its connection, the end of a file) every
// split ends once it has played what it holds: it reports STOPPED and its END
// syncs fire.
#include "AudioCore.h"

#include <algorithm>
#include <cstring>

namespace audiolayer
{

namespace
{

constexpr int kSplitBufferMs = 4000;  // what a split may lag behind the source
constexpr long kMaxReadFrames = 4096; // what one read of the source takes at most

} // namespace

long Split::pull(void *dst, long frames)
{
    SplitGroup &g = *group;
    const size_t srcFrameBytes = size_t(g.srcChans) * g.srcSampleBytes;
    std::unique_lock<std::mutex> lk(g.m);
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kBlockMs * 2);
    while (cursor >= g.head && !g.ended) {
        if (g.reading) {
            if (g.cv.wait_until(lk, giveUp) == std::cv_status::timeout)
                break;
            continue;
        }
        // This split reads the next piece of the source for the whole group.
        g.reading = true;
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
                const long want = std::clamp<long>(frames, 1024, kMaxReadFrames);
                n = src->pull(g.staging.data(), want);
                if (n <= 0)
                    error = src->sourceEndError();
            } else {
                error = BASS_ERROR_ENDED;
            }
        } else {
            error = BASS_ERROR_ENDED;
        }
        lk.lock();
        g.reading = false;
        if (n <= 0) {
            g.ended = true;
            g.endError = error;
        } else {
            for (long f = 0; f < n; ++f, ++g.head)
                std::memcpy(&g.ring[(g.head % g.capFrames) * srcFrameBytes],
                            &g.staging[size_t(f) * srcFrameBytes], srcFrameBytes);
        }
        g.cv.notify_all();
    }
    if (g.head > cursor + g.capFrames)
        cursor = g.head - g.capFrames; // fell behind by more than the ring holds
    const long n = long(std::min<uint64_t>(g.head - std::min(g.head, cursor), uint64_t(frames)));
    if (n == 0)
        return g.ended ? 0 : -2;
    // Pick the mapped channels out of each source frame.
    const size_t sb = size_t(g.srcSampleBytes);
    auto *out = static_cast<uint8_t *>(dst);
    for (long f = 0; f < n; ++f) {
        const uint8_t *frame = &g.ring[((cursor + uint64_t(f)) % g.capFrames) * srcFrameBytes];
        for (size_t c = 0; c < map.size(); ++c)
            std::memcpy(out + (size_t(f) * map.size() + c) * sb, frame + size_t(map[c]) * sb, sb);
    }
    return n;
}

void Split::commit(long frames)
{
    std::lock_guard<std::mutex> lk(group->m);
    cursor += uint64_t(frames);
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
    if (group.live)
        group.released.emplace_back(sp.ordinal, sp.cursor);
    group.cv.notify_all();
}

bool splitSetCut(const std::shared_ptr<Split> &sp, int64_t epochMs)
{
    (void)sp;
    (void)epochMs;
    setError(BASS_ERROR_NOTAVAIL); // not yet
    return false;
}

uint64_t splitLost(const std::shared_ptr<Split> &sp)
{
    (void)sp;
    return 0; // not yet counted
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
            gr->live = src->network;
            const size_t frameBytes = size_t(srcChans) * size_t(sampleBytes);
            gr->capFrames = uint64_t(std::max(1, rate * (kSplitBufferMs / 1000)));
            gr->ring.assign(size_t(gr->capFrames) * frameBytes, 0);
            gr->staging.assign(size_t(kMaxReadFrames) * frameBytes, 0);
            src->group = gr;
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
    sp->live = group->live;
    {
        std::lock_guard<std::mutex> g(group->m);
        // A new split starts with what the group reads next, or, on a URL
        // stream opened again, where the split in its place had got to.
        sp->cursor = group->head;
        if (!group->carry.empty()) {
            const uint64_t at = group->carry.front();
            group->carry.pop_front();
            if (at <= group->head && group->head - at <= group->capFrames)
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
