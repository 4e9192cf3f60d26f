// Channel operations common to recordings, streams and split streams: state,
// level, information, attributes and slides, position and length, and the
// data of decoding channels. Also the handle look-ups of the public operations.
#include "AudioCore.h"

#include <algorithm>
#include <cmath>

namespace audiolayer
{

// The kind test is what makes the static cast valid: every Kind except Encoder belongs to a struct
// derived from Channel, so a new kind that is not a channel must be refused here too. The returned
// pointer keeps the object alive while the caller works, even if the handle is freed meanwhile. On
// success the last error is left alone for the caller to set.
std::shared_ptr<Channel> getChannel(DWORD h)
{
    auto obj = findObject(h);
    if (!obj || obj->kind == Kind::Encoder) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Channel>(obj);
}

// Sets no error when it gives null, so the caller reports its own. A null channel is accepted and
// gives null.
std::shared_ptr<PlayChannel> asPlay(const std::shared_ptr<Channel> &ch)
{
    if (ch && (ch->kind == Kind::Stream || ch->kind == Kind::Split))
        return std::static_pointer_cast<PlayChannel>(ch);
    return nullptr;
}

std::shared_ptr<Encoder> getEncoder(DWORD h)
{
    auto obj = findObject(h);
    if (!obj || obj->kind != Kind::Encoder) {
        setError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<Encoder>(obj);
}

} // namespace audiolayer

using namespace audiolayer;

DWORD BASS_ChannelIsActive(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return BASS_ACTIVE_STOPPED;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // The look-up ran before the lock was taken, so another thread may have freed the channel in
    // between.
    if (ch->freed)
        return BASS_ACTIVE_STOPPED;
    if (ch->kind != Kind::Recording) {
        auto *pc = static_cast<PlayChannel *>(ch.get());
        // For a decoding channel `state` is not consulted: it counts as playing until its source
        // has ended.
        if (pc->decode)
            return pc->ended ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING;
        if (pc->state == BASS_ACTIVE_PLAYING && pc->stalled)
            return BASS_ACTIVE_STALLED;
    }
    return ch->state;
}

DWORD BASS_ChannelGetLevel(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    // The kind is tested before the cast, as a Recording has no `decode` field.
    if (ch->kind != Kind::Recording && static_cast<PlayChannel *>(ch.get())->decode) {
        setError(BASS_ERROR_NOTAVAIL);
        return DWORD(-1);
    }
    if (ch->freed || ch->state == BASS_ACTIVE_STOPPED) {
        setError(BASS_ERROR_NOPLAY);
        return DWORD(-1);
    }
    setError(BASS_OK);
    // Paused is a success with level 0, while a stopped channel has failed above with -1.
    if (ch->state == BASS_ACTIVE_PAUSED)
        return 0;
    return levelWordLocked(*ch);
}

DWORD BASS_ChannelFlags(HCHANNEL handle, DWORD flags, DWORD mask)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    // Only the loop flag can change on a live channel.
    const DWORD changeable = mask & BASS_SAMPLE_LOOP;
    // Bits outside `changeable` keep their old value. With mask BASS_SAMPLE_LOOP, flags 0 clears
    // the loop and flags BASS_SAMPLE_LOOP sets it; with mask 0 nothing changes and the call just
    // reads the flags.
    ch->flags = (ch->flags & ~changeable) | (flags & changeable);
    setError(BASS_OK);
    return ch->flags;
}

BOOL BASS_ChannelGetInfo(HCHANNEL handle, BASS_CHANNELINFO *info)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (!info) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    info->freq = DWORD(ch->rate);
    info->chans = DWORD(ch->chans);
    // The float bit is derived from the sample format, so it is reported even when the stored
    // flags lack it.
    info->flags = ch->flags | (ch->isFloat ? DWORD(BASS_SAMPLE_FLOAT) : 0u);
    info->ctype =
        ch->kind == Kind::Recording ? 0x10002u : (ch->kind == Kind::Split ? 0x10000u : 0x10005u);
    info->origres = DWORD(ch->isFloat ? 32 : 16);
    info->plugin = 0;
    info->filename = nullptr;
    // The name points into the stream's own string and is not a copy: it must not be used once the
    // stream object is gone.
    if (ch->kind == Kind::Stream)
        info->filename = static_cast<Stream *>(ch.get())->filename.c_str();
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelSetAttribute(HCHANNEL handle, DWORD attrib, float value)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    // NaN has to be stopped before the switch: comparisons with it are false, so std::clamp would
    // hand it back and it would be stored as the pan.
    if (std::isnan(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    switch (attrib) {
    case BASS_ATTRIB_VOL:
        ch->volume = std::max(0.0f, value);
        // With `active` cleared, the slide's queued callback returns without writing its target
        // over this value.
        ch->slide.active = false; // setting a value ends its slide
        break;
    case BASS_ATTRIB_PAN:
        ch->pan = std::clamp(value, -1.0f, 1.0f);
        break;
    case BASS_ATTRIB_FREQ:
        // The rate cannot be changed. Only 0 or a value that rounds to the present rate is
        // accepted, and nothing is stored: at 44100, 44100.3 succeeds and 48000 is refused.
        if (std::lrint(value) != ch->rate && value != 0) {
            setError(BASS_ERROR_NOTAVAIL);
            return FALSE;
        }
        break;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelGetAttribute(HCHANNEL handle, DWORD attrib, float *value)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (!value) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    switch (attrib) {
    // During a slide `volume` still holds an older value, since the target is stored only when the
    // slide finishes; the value now has to be worked out from the clock.
    case BASS_ATTRIB_VOL:
        *value = ch->currentVolumeLocked(Clock::now());
        break;
    case BASS_ATTRIB_PAN:
        *value = ch->pan;
        break;
    case BASS_ATTRIB_FREQ:
        *value = float(ch->rate);
        break;
    default:
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelSlideAttribute(HCHANNEL handle, DWORD attrib, float value, DWORD time_ms)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    if (attrib != BASS_ATTRIB_VOL) {
        setError(BASS_ERROR_ILLTYPE);
        return FALSE;
    }
    if (std::isnan(value)) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ch->m);
    const Clock::time_point now = Clock::now();
    value = std::max(0.0f, value);
    if (time_ms == 0) {
        // Set at once; a slide cut short this way has not completed, so no
        // slide sync fires for it.
        ch->volume = value;
        ch->slide.active = false;
        ch->slide.gen++;
        setError(BASS_OK);
        return TRUE;
    }
    // Must come before the slide's fields are overwritten: it reads the slide still running, so
    // that a new slide starts from where the old one has got to, without a jump.
    ch->slide.from = ch->currentVolumeLocked(now);
    ch->slide.to = value;
    ch->slide.start = now;
    ch->slide.end = now + std::chrono::milliseconds(time_ms);
    ch->slide.active = true;
    // Tells this slide's callback from those of earlier slides, which stay queued. If slide 4 is
    // replaced by slide 5, the callback of 4 finds gen 5 and returns, leaving 5 to run to its own
    // end.
    const uint64_t gen = ++ch->slide.gen;
    // A weak pointer, so that a long slide waiting in the scheduler does not keep a freed channel
    // alive.
    std::weak_ptr<Channel> w = ch;
    // Runs on the scheduler thread when the slide is due to finish.
    schedulerAt(ch->slide.end, [w, gen, attrib] {
        auto c = w.lock();
        if (!c)
            return;
        std::lock_guard<std::mutex> lg(c->m);
        if (c->freed || !c->slide.active || c->slide.gen != gen)
            return;
        // The target is stored under the same lock that ends the slide, so no reader can find the
        // slide over and the old volume still in place.
        c->volume = c->slide.to;
        c->slide.active = false;
        postSyncsLocked(*c, BASS_SYNC_SLIDE, attrib);
    });
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_ChannelIsSliding(HCHANNEL handle, DWORD attrib)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // Attribute 0 is answered like volume, the one attribute that can slide. Any other gives FALSE
    // without an error.
    return (attrib == BASS_ATTRIB_VOL || attrib == 0) && ch->slide.active ? TRUE : FALSE;
}

QWORD BASS_ChannelGetLength(HCHANNEL handle, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    auto pc = asPlay(ch);
    if (mode != BASS_POS_BYTE || !pc) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    int64_t len = pc->lengthFrames();
    // A negative length means unknown; it must not reach the unsigned multiplication below.
    if (len < 0) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(pc->m);
    setError(BASS_OK);
    // For example, 3 s of 16-bit stereo at 44100 are 132300 frames of 4 bytes, so 529200.
    return QWORD(len) * QWORD(pc->frameBytes());
}

QWORD BASS_ChannelGetPosition(HCHANNEL handle, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    if (mode != BASS_POS_BYTE) {
        setError(BASS_ERROR_NOTAVAIL);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // Uses the recording's own count; `cursor` would not do, being an index into a capture that
    // may have begun long before this recording.
    if (ch->kind == Kind::Recording)
        return static_cast<Recording *>(ch.get())->delivered * QWORD(ch->frameBytes());
    // What is being heard, not what was pulled ahead from the source.
    return static_cast<PlayChannel *>(ch.get())->heardFrameLocked(Clock::now()) *
           QWORD(ch->frameBytes());
}

BOOL BASS_ChannelSetPosition(HCHANNEL handle, QWORD pos, DWORD mode)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    auto pc = asPlay(ch);
    if (mode != BASS_POS_BYTE || !pc || !pc->seekable()) {
        setError(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    uint64_t frame;
    {
        std::lock_guard<std::mutex> g(pc->m);
        // Rounds down to a whole frame: with 4-byte frames, byte 10 gives frame 2, which starts at
        // byte 8.
        frame = pos / QWORD(pc->frameBytes());
    }
    int64_t len = pc->lengthFrames();
    // A position exactly at the end is allowed. When the length is unknown, the decision is left
    // to seekTo.
    if (len >= 0 && frame > uint64_t(len)) {
        setError(BASS_ERROR_POSITION);
        return FALSE;
    }
    if (!pc->seekTo(frame)) {
        setError(BASS_ERROR_POSITION);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(pc->m);
    // Has to be set before restartHeardLocked, which starts the new run at posFrames.
    pc->posFrames = frame;
    // Lets a decoding channel that had reached its end give data again.
    pc->ended = false;
    pc->playGen++;
    pc->restartHeardLocked();
    pc->cv.notify_all();
    setError(BASS_OK);
    return TRUE;
}

double BASS_ChannelBytes2Seconds(HCHANNEL handle, QWORD pos)
{
    auto ch = getChannel(handle);
    if (!ch)
        return -1;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // The integer division drops a partial frame: in 16-bit stereo at 44100, 88202 bytes are 22050
    // whole frames, so 0.5 s.
    return double(pos / QWORD(ch->frameBytes())) / double(ch->rate);
}

QWORD BASS_ChannelSeconds2Bytes(HCHANNEL handle, double pos)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    // Written as a negation so that NaN is refused along with negative values. The upper bound
    // keeps the byte count well inside a QWORD: 1e9 s of 16-bit stereo at 44100 is about 1.8e14.
    if (!(pos >= 0) || pos > 1e9) {
        setError(BASS_ERROR_ILLPARAM);
        return QWORD(-1);
    }
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // Floored to frames before scaling to bytes, so the result always lies on a frame boundary.
    return QWORD(std::floor(pos * ch->rate)) * QWORD(ch->frameBytes());
}

DWORD BASS_ChannelGetData(HCHANNEL handle, void *buffer, DWORD length)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    if (ch->kind == Kind::Recording) {
        auto rec = std::static_pointer_cast<Recording>(ch);
        std::lock_guard<std::mutex> g(rec->m);
        // Taken after the recording's lock, as the lock order demands.
        std::lock_guard<std::mutex> cg(rec->cap->m);
        // The min keeps the unsigned difference from wrapping when the cursor is ahead of head:
        // head 1000 and cursor 400 give 600, cursor 1200 gives 0.
        const uint64_t avail = rec->cap->head - std::min(rec->cap->head, rec->cursor);
        setError(BASS_OK);
        if ((length & 0x0FFFFFFF) == BASS_DATA_AVAILABLE)
            return DWORD(std::min<uint64_t>(avail * rec->frameBytes(), 0x7FFFFFFF));
        setError(BASS_ERROR_NOTAVAIL); // a recording's data goes to its callback
        return DWORD(-1);
    }
    auto pc = asPlay(ch);
    const bool wantFloat = (length & BASS_DATA_FLOAT) != 0;
    // `length` carries flags in its top bits; the low 28 bits are the byte count.
    const DWORD bytes = length & 0x0FFFFFFF;
    int fb, chans;
    bool isFloat;
    {
        // The format is copied out under the lock, which is then released because pull must be
        // called without it.
        std::lock_guard<std::mutex> g(pc->m);
        if (!pc->decode) {
            setError(BASS_ERROR_NOTAVAIL);
            return DWORD(-1);
        }
        if (pc->ended || pc->freed) {
            setError(BASS_ERROR_ENDED);
            return DWORD(-1);
        }
        fb = pc->frameBytes();
        chans = pc->chans;
        isFloat = pc->isFloat;
    }
    if (!buffer) {
        setError(BASS_ERROR_ILLPARAM);
        return DWORD(-1);
    }
    // `bytes` is measured in the caller's format. Asking for 4096 bytes of float from a 16-bit
    // stereo channel gives 8-byte output frames, so 512 frames, pulled as 2048 bytes into tmp and
    // returned as 4096.
    const int outFb = wantFloat ? chans * 4 : fb;
    const long frames = long(bytes / DWORD(outFb));
    // Returns before pull, whose 0 would mean the end of the source and would end the channel
    // below.
    if (frames == 0) {
        setError(BASS_OK);
        return 0;
    }
    std::vector<uint8_t> tmp;
    void *dst = buffer;
    if (wantFloat && !isFloat) {
        tmp.resize(size_t(frames) * fb);
        dst = tmp.data();
    }
    long n;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    // Repeats only while the source has no data yet. If that lasts 30 s, the -2 goes on to the
    // failure branch and ends the channel with a timeout.
    do {
        n = pc->pull(dst, frames);
    } while (n == -2 && Clock::now() < giveUp);
    // Must be tested before n <= 0, which would mark a split held at its cut as ended for good.
    if (n == -3) {
        // Held at its cut: nothing to give now.
        setError(BASS_OK);
        return 0;
    }
    // At the end BASS_ERROR_ENDED; a source that cannot be read says why.
    const int why = n == -2 ? BASS_ERROR_TIMEOUT : n <= 0 ? pc->sourceEndError() : BASS_OK;
    std::lock_guard<std::mutex> g(pc->m);
    if (n <= 0) {
        // Later calls then fail with BASS_ERROR_ENDED, whatever the cause was; endError keeps the
        // actual one, such as a timeout, for BASS_ChannelGetEndError.
        pc->ended = true;
        pc->endError = why;
        postSyncsLocked(*pc, BASS_SYNC_END, 0);
        setError(why);
        return DWORD(-1);
    }
    // Without this a split would hand out the same frames at the next call. A plain stream keeps
    // the base version, which does nothing.
    pc->commit(n);
    if (dst != buffer) {
        const int16_t *s = static_cast<const int16_t *>(dst);
        float *d = static_cast<float *>(buffer);
        // Runs over the frames received, which may be fewer than asked for. -32768 becomes -1.0
        // and 16384 becomes 0.5.
        for (long i = 0; i < n * chans; ++i)
            d[i] = float(s[i]) / 32768.0f;
    }
    // Taken before posFrames moves on. Position syncs count bytes in the channel's own format,
    // even when the caller gets float: with 4-byte frames, 512 frames from frame 1000 cover bytes
    // 4000 to 6048.
    const QWORD from = pc->posFrames * QWORD(fb);
    pc->posFrames += uint64_t(n);
    postPositionSyncsLocked(*pc, from, pc->posFrames * QWORD(fb));
    setError(BASS_OK);
    return DWORD(n * outFb);
}

int BASS_ChannelGetEndError(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return -1;
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    // A recording has no endError field, so the reason is inferred: stopped but not freed counts
    // as ended.
    if (ch->kind == Kind::Recording)
        return ch->state == BASS_ACTIVE_STOPPED && !ch->freed ? BASS_ERROR_ENDED : BASS_OK;
    return static_cast<PlayChannel *>(ch.get())->endError;
}

DWORD BASS_ChannelGetDevice(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return DWORD(-1);
    std::lock_guard<std::mutex> g(ch->m);
    setError(BASS_OK);
    return DWORD(ch->device);
}

BOOL BASS_ChannelUpdate(HCHANNEL handle, DWORD length_ms)
{
    // Playback threads keep their buffers filled by themselves.
    (void)length_ms;
    // The handle is still looked up, so that an unknown one fails.
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    setError(BASS_OK);
    return TRUE;
}

BOOL QV_ChannelSetCut(HCHANNEL handle, int64_t epochMs)
{
    auto ch = getChannel(handle);
    if (!ch)
        return FALSE;
    // No lock is taken here, since the helpers take what they need and std::mutex cannot be locked
    // twice by one thread. The error code for both supported kinds is left to them.
    if (ch->kind == Kind::Recording)
        return recordingSetCut(std::static_pointer_cast<Recording>(ch), epochMs) ? TRUE : FALSE;
    if (ch->kind == Kind::Split)
        return splitSetCut(std::static_pointer_cast<Split>(ch), epochMs) ? TRUE : FALSE;
    setError(BASS_ERROR_NOTAVAIL);
    return FALSE;
}

QWORD QV_ChannelGetLost(HCHANNEL handle)
{
    auto ch = getChannel(handle);
    if (!ch)
        return QWORD(-1);
    if (ch->kind == Kind::Recording) {
        setError(BASS_OK);
        return recordingLost(std::static_pointer_cast<Recording>(ch));
    }
    if (ch->kind == Kind::Split) {
        setError(BASS_OK);
        return splitLost(std::static_pointer_cast<Split>(ch));
    }
    // A plain stream has no loss count; -1 sets this apart from a recording or split that lost
    // nothing, which gives 0.
    setError(BASS_ERROR_NOTAVAIL);
    return QWORD(-1);
}
