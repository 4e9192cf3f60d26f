// Syncs: setting and removing a channel's callbacks. They are queued by the
// channel's threads and run on the scheduler thread (AudioLayer.cpp).
#include "AudioCore.h"

#include <algorithm>

using namespace audiolayer;

// Keeps each channel's list of sync callbacks: setting one appends an entry and returns its
// handle, and removing finds the entry by that handle. Both change the list under the channel's
// lock, which freeing a channel also holds while clearing it.
HSYNC BASS_ChannelSetSync(HCHANNEL handle, DWORD type, QWORD param, SYNCPROC proc, void *user)
{
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    // The one-time bit is split off before the type check, so BASS_SYNC_END with BASS_SYNC_ONETIME
    // is stored as plain BASS_SYNC_END with oneTime true.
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
    std::lock_guard<std::mutex> g(ch->m);
    // Only this channel's list is searched, so a sync that is already gone ends in
    // BASS_ERROR_HANDLE.
    auto it = std::find_if(ch->syncs.begin(), ch->syncs.end(),
                           [&](const SyncEntry &e) { return e.handle == sync; });
    if (it == ch->syncs.end()) {
        setError(BASS_ERROR_HANDLE);
        return FALSE;
    }
    ch->syncs.erase(it);
    setError(BASS_OK);
    return TRUE;
}
