// Syncs: setting and removing a channel's callbacks, queuing them and running
// them. They are queued by the channel's threads and run one at a time on the
// scheduler thread (AudioLayer.cpp).
//
// A callback never runs once BASS_StreamFree (or the stop that frees a
// recording) or BASS_ChannelRemoveSync of its sync has returned: the channel
// records which callback is running, and freeing or removing waits for it to
// return, unless the caller is that callback itself. Callers pass objects of
// their own as user data, so a callback after the free would reach an object
// that is gone. A callback must therefore not wait for a thread that may be
// freeing its channel.
#include "AudioCore.h"

#include <algorithm>

namespace audiolayer {

namespace {

// Runs on the scheduler thread. The sync is looked up when its turn comes: a
// sync removed, or a channel freed, since it was queued is not called.
void runSync(const std::weak_ptr<Channel> &wch, DWORD chanHandle, HSYNC sync, DWORD data)
{
    auto ch = wch.lock();
    if (!ch)
        return;
    SyncEntry e;
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed)
            return;
        auto it = std::find_if(ch->syncs.begin(), ch->syncs.end(),
                               [&](const SyncEntry &s) { return s.handle == sync; });
        if (it == ch->syncs.end())
            return;
        e = *it;
        if (e.oneTime)
            ch->syncs.erase(it);
        ch->syncRunning = sync;
        ch->syncThread = std::this_thread::get_id();
    }
    if (e.proc)
        e.proc(e.handle, chanHandle, data, e.user);
    {
        std::lock_guard<std::mutex> g(ch->m);
        ch->syncRunning = 0;
        ch->syncThread = std::thread::id();
    }
    ch->cv.notify_all();
}

void postMatchingLocked(Channel &ch, DWORD data,
                        const std::function<bool(const SyncEntry &)> &match)
{
    std::vector<HSYNC> fire;
    for (const SyncEntry &e : ch.syncs)
        if (match(e))
            fire.push_back(e.handle);
    if (fire.empty())
        return;
    std::weak_ptr<Channel> w = std::static_pointer_cast<Channel>(ch.shared_from_this());
    const DWORD h = ch.handle;
    for (HSYNC sync : fire)
        schedulerPost([w, h, sync, data] { runSync(w, h, sync, data); });
}

} // namespace

void postSyncsLocked(Channel &ch, DWORD type, DWORD data)
{
    postMatchingLocked(ch, data, [type](const SyncEntry &e) { return e.type == type; });
}

void postPositionSyncsLocked(Channel &ch, QWORD fromByte, QWORD toByte)
{
    postMatchingLocked(ch, 0, [fromByte, toByte](const SyncEntry &e) {
        return e.type == BASS_SYNC_POS && e.param >= fromByte && e.param < toByte;
    });
}

void waitForSyncLocked(Channel &ch, std::unique_lock<std::mutex> &lk, HSYNC sync)
{
    const std::thread::id self = std::this_thread::get_id();
    ch.cv.wait(lk, [&] {
        return ch.syncRunning == 0 || (sync != 0 && ch.syncRunning != sync) ||
               ch.syncThread == self;
    });
}

} // namespace audiolayer

using namespace audiolayer;

HSYNC BASS_ChannelSetSync(HCHANNEL handle, DWORD type, QWORD param, SYNCPROC proc, void *user)
{
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    const DWORD base = type & ~BASS_SYNC_ONETIME;
    if (base != BASS_SYNC_POS && base != BASS_SYNC_END && base != BASS_SYNC_SLIDE &&
        base != BASS_SYNC_ENCODER_DIED) {
        setError(BASS_ERROR_ILLTYPE);
        return 0;
    }
    if (!proc) {
        setError(BASS_ERROR_ILLPARAM);
        return 0;
    }
    SyncEntry e;
    e.handle = newSyncHandle();
    e.type = base;
    e.oneTime = (type & BASS_SYNC_ONETIME) != 0;
    e.param = param;
    e.proc = proc;
    e.user = user;
    std::lock_guard<std::mutex> g(ch->m);
    ch->syncs.push_back(e);
    setError(BASS_OK);
    return e.handle;
}

BOOL BASS_ChannelRemoveSync(HCHANNEL handle, HSYNC sync)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::unique_lock<std::mutex> lk(ch->m);
    auto it = std::find_if(ch->syncs.begin(), ch->syncs.end(),
                           [&](const SyncEntry &e) { return e.handle == sync; });
    if (it == ch->syncs.end()) {
        setError(BASS_ERROR_HANDLE);
        return FALSE;
    }
    ch->syncs.erase(it);
    // A callback of it already running is waited for: once this returns it
    // cannot be running any more.
    waitForSyncLocked(*ch, lk, sync);
    setError(BASS_OK);
    return TRUE;
}
