// Split streams.
//
// Split streams share one decoding source: whichever split runs out of data
// reads the next piece of the source and appends it to the buffer of every
// split of the group, so each split gets the whole source in order. When the
// source ends (a server closing its connection, the end of a file) every
// split ends once it has played what it holds: it reports STOPPED and its END
// syncs fire.
#include "AudioCore.h"

#include <algorithm>
#include <cstring>

namespace audiolayer {

namespace {

constexpr int kSplitBufferMs = 4000; // what a split may lag behind the others

} // namespace

long Split::pull(void *dst, long frames)
{
    const size_t srcFrameBytes = size_t(group->srcChans) * group->srcSampleBytes;
    std::unique_lock<std::mutex> lk(group->m);
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kBlockMs * 2);
    while (buf.size() < size_t(frames) * srcFrameBytes && !group->ended) {
        if (group->reading) {
            if (group->cv.wait_until(lk, giveUp) == std::cv_status::timeout)
                break;
            continue;
        }
        group->reading = true;
        lk.unlock();
        std::vector<uint8_t> tmp;
        long n = -1;
        if (auto src = group->source.lock()) {
            bool gone;
            {
                std::lock_guard<std::mutex> g(src->m);
                gone = src->freed;
            }
            if (!gone) {
                long want = std::max<long>(frames, 1024);
                tmp.resize(size_t(want) * srcFrameBytes);
                n = src->pull(tmp.data(), want);
            }
        }
        lk.lock();
        group->reading = false;
        if (n <= 0) {
            group->ended = true;
        } else {
            const size_t bytes = size_t(n) * srcFrameBytes;
            const size_t cap = size_t(rate) * kSplitBufferMs / 1000 * srcFrameBytes;
            for (auto &w : group->splits) {
                auto sp = w.lock();
                if (!sp)
                    continue;
                // A split that was played and then stopped takes nothing: it
                // starts from the live source when played again.
                bool take;
                {
                    // sp->m is taken before group->m elsewhere; here only a
                    // try is safe, and a missed block is a stopped split's.
                    std::unique_lock<std::mutex> sg(sp->m, std::try_to_lock);
                    take = sp.get() == this ||
                           (sg.owns_lock() ? !sp->freed && !(sp->state == BASS_ACTIVE_STOPPED &&
                                                             sp->everPlayed)
                                           : true);
                }
                if (!take)
                    continue;
                sp->buf.insert(sp->buf.end(), tmp.data(), tmp.data() + bytes);
                if (sp->buf.size() > cap) {
                    size_t drop = (sp->buf.size() - cap) / srcFrameBytes * srcFrameBytes;
                    sp->buf.erase(sp->buf.begin(), sp->buf.begin() + long(drop));
                }
            }
        }
        group->cv.notify_all();
    }
    const size_t have = buf.size() / srcFrameBytes;
    const long n = long(std::min<size_t>(have, size_t(frames)));
    if (n == 0)
        return group->ended ? 0 : -2;
    // Pick the mapped channels out of each source frame.
    const int sb = group->srcSampleBytes;
    uint8_t *out = static_cast<uint8_t *>(dst);
    auto it = buf.begin();
    std::vector<uint8_t> frame(srcFrameBytes);
    for (long f = 0; f < n; ++f) {
        std::copy(it, it + long(srcFrameBytes), frame.begin());
        it += long(srcFrameBytes);
        for (size_t c = 0; c < map.size(); ++c)
            std::memcpy(out + (size_t(f) * map.size() + c) * sb, &frame[size_t(map[c]) * sb],
                        size_t(sb));
    }
    buf.erase(buf.begin(), it);
    return n;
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
        std::lock_guard<std::mutex> g(src->srcMutex);
        if (!src->group) {
            src->group = std::make_shared<SplitGroup>();
            src->group->source = src;
            src->group->srcChans = srcChans;
            src->group->srcSampleBytes = sampleBytes;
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
    {
        std::lock_guard<std::mutex> g(group->m);
        group->splits.push_back(sp);
    }
    registerObject(sp);
    setError(BASS_OK);
    return sp->handle;
}
