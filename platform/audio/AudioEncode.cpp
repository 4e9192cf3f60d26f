// Encoders attached to channels: starting one on a channel, writing to it,
// stopping it and waiting for it. The program behind it is an EncoderProcess.
#include "AudioCore.h"
#include "EncoderProcess.h"

#include <algorithm>

namespace audiolayer {

void Encoder::noteInputLocked(uint64_t bytes, uint64_t frame, uint64_t frames)
{
    if (bytes == 0)
        return;
    if (tracked && frames > 0) {
        // A block that goes on from the last one, at the same bytes per frame, lengthens its run.
        Run *last = runs.empty() ? nullptr : &runs.back();
        if (last && last->byte + last->bytes == inputBytes && last->frame + last->frames == frame &&
            bytes * last->frames == last->bytes * frames) {
            last->bytes += bytes;
            last->frames += frames;
        } else {
            if (runs.size() == kRuns) {
                runs.pop_front();
                runsDropped = true;
            }
            runs.push_back({inputBytes, bytes, frame, frames});
        }
    } else {
        tracked = false;
    }
    inputBytes += bytes;
}

void Encoder::noteUntrackedLocked(uint64_t bytes)
{
    if (bytes == 0)
        return;
    tracked = false;
    inputBytes += bytes;
}

bool Encoder::frameAfterLocked(uint64_t taken, uint64_t &frame) const
{
    if (!tracked || runs.empty())
        return false;
    if (taken < runs.front().byte) {
        // Not even the first block was begun: known only while that is the input's first.
        frame = runs.front().frame;
        return !runsDropped;
    }
    for (const Run &r : runs) {
        if (taken < r.byte + r.bytes) {
            // Frames read only in part count as not read.
            frame = r.frame + (taken - r.byte) * r.frames / r.bytes;
            return true;
        }
    }
    frame = runs.back().frame + runs.back().frames;
    return true;
}

bool Encoder::firstUnreadLocked(uint64_t &frame) const
{
    return proc && frameAfterLocked(proc->surelyTakenBytes(), frame);
}

CallbackBlock &callbackBlock()
{
    thread_local CallbackBlock block;
    return block;
}

void feedEncodersLocked(Channel &ch, const void *pcm, size_t bytes, uint64_t frame)
{
    const uint64_t frames = bytes / uint64_t(ch.frameBytes());
    for (auto &e : ch.encoders) {
        std::lock_guard<std::mutex> g(e->m);
        if (e->stopped || e->paused || !e->proc)
            continue;
        if (e->proc->write(pcm, bytes))
            e->noteInputLocked(bytes, frame, frames);
    }
}

void housekeepEncoders(size_t room)
{
    struct Finished {
        Clock::time_point at;
        DWORD handle;
    };
    std::vector<Finished> finished;
    std::vector<std::shared_ptr<EncoderProcess>> drop; // let go of outside the locks
    const Clock::time_point now = Clock::now();
    for (auto &obj : allObjects()) {
        if (obj->kind != Kind::Encoder)
            continue;
        auto enc = std::static_pointer_cast<Encoder>(obj);
        std::lock_guard<std::mutex> g(enc->m);
        if (!enc->stopped)
            continue;
        if (!enc->gone && enc->proc && enc->proc->hasExited()) {
            drop.push_back(std::move(enc->proc));
            enc->proc.reset();
        }
        if (!enc->gone && !enc->proc) {
            enc->gone = true;
            enc->goneAt = now;
        }
        if (enc->gone)
            finished.push_back({enc->goneAt, enc->handle});
    }
    // The process has exited: destroying it only lets go of its memory.
    drop.clear();
    // Handles are handed out in order, so among handles gone at the same time
    // the lower one is the older.
    std::sort(finished.begin(), finished.end(), [](const Finished &a, const Finished &b) {
        return a.at != b.at ? a.at < b.at : a.handle < b.handle;
    });
    const size_t cap = kFinishedEncoderCap - std::min(room, kFinishedEncoderCap);
    size_t left = finished.size();
    for (const Finished &f : finished) {
        if (left <= cap && now - f.at <= kFinishedEncoderKeep)
            break;
        // An unknown handle reads as exited, like the finished one it was.
        unregisterObject(f.handle);
        --left;
    }
}

size_t finishedEncoderHandles()
{
    size_t n = 0;
    for (auto &obj : allObjects()) {
        if (obj->kind != Kind::Encoder)
            continue;
        auto enc = std::static_pointer_cast<Encoder>(obj);
        std::lock_guard<std::mutex> g(enc->m);
        n += enc->stopped && (enc->gone || !enc->proc || enc->proc->hasExited());
    }
    return n;
}

} // namespace audiolayer

using namespace audiolayer;

HENCODE BASS_Encode_Start(HCHANNEL handle, const char *cmdline, DWORD flags, ENCODEPROC proc,
                          void *user)
{
    // The program writes its own file; its standard output is not collected,
    // so an ENCODEPROC is never called.
    (void)proc;
    (void)user;
    auto ch = getChannel(handle);
    if (!ch)
        return 0;
    if (!cmdline || !*cmdline) {
        setError(BASS_ERROR_ILLPARAM);
        return 0;
    }
    int rate, chans, bits;
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed) {
            setError(BASS_ERROR_HANDLE);
            return 0;
        }
        rate = ch->rate;
        chans = ch->chans;
        bits = ch->isFloat ? 32 : 16;
    }
    auto enc = std::make_shared<Encoder>();
    enc->kind = Kind::Encoder;
    enc->channel = ch;
    enc->channelHandle = handle;
    enc->paused = (flags & BASS_ENCODE_PAUSE) != 0;
    enc->inputBytes = EncoderProcess::waveHeader(rate, chans, bits).size();
    std::weak_ptr<Encoder> wenc = enc;
    std::weak_ptr<Channel> wch = ch;
    // Runs on the encoders' I/O thread when the program exits before its input
    // was closed.
    auto onDied = [wenc, wch] {
        DWORD eh = 0;
        auto e = wenc.lock();
        auto c = wch.lock();
        if (e) {
            // What the program had not read goes to whoever goes on after the channel. Told
            // before the encoder reads as stopped, which is how its owner learns of the death.
            uint64_t frame = 0;
            bool known;
            {
                std::lock_guard<std::mutex> g(e->m);
                // Not one stopped or killed by a call: its channel is not its business then.
                known = !e->stopped && e->proc && e->frameAfterLocked(e->proc->takenBytes(), frame);
            }
            if (known && c)
                c->resumeAt(frame);
            std::lock_guard<std::mutex> g(e->m);
            e->died = true;
            if (!e->stopped) {
                e->stopped = true;
                e->stoppedAt = Clock::now();
            }
            eh = e->handle;
        }
        if (c) {
            std::lock_guard<std::mutex> g(c->m);
            if (!c->freed)
                postSyncsLocked(*c, BASS_SYNC_ENCODER_DIED, eh);
        }
    };
    // Room for this handle among the finished ones kept, should its program end at once.
    housekeepEncoders(1);
    // Registered first so the handle exists when an early death is reported.
    registerObject(enc);
    int err = BASS_ERROR_UNKNOWN;
    std::unique_ptr<EncoderProcess> p =
        EncoderProcess::start(cmdline, rate, chans, bits, err, onDied);
    if (!p) {
        unregisterObject(enc->handle);
        setError(err);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(enc->m);
        enc->proc = std::move(p);
    }
    {
        std::lock_guard<std::mutex> g(ch->m);
        if (ch->freed) {
            std::lock_guard<std::mutex> eg(enc->m);
            enc->stopped = true;
            enc->proc->closeInput();
        } else {
            ch->encoders.push_back(enc);
        }
    }
    // Its process, then its handle, are let go of by the housekeeping once it has finished.
    ensureHousekeeping();
    setError(BASS_OK);
    return enc->handle;
}

BOOL BASS_Encode_Write(HENCODE handle, const void *buffer, DWORD length)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::lock_guard<std::mutex> g(enc->m);
    if (enc->stopped || !enc->proc) {
        setError(BASS_ERROR_ENDED);
        return FALSE;
    }
    if (!buffer && length) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    if (length && !enc->proc->write(buffer, length)) {
        setError(enc->proc->hasExited() ? BASS_ERROR_ENDED : BASS_ERROR_BUSY);
        return FALSE;
    }
    // Written from inside its recording's callback: it carries the block being handed out
    // (once; a second write there is not known to).
    CallbackBlock &block = callbackBlock();
    if (block.channel && block.channel == enc->channelHandle) {
        enc->noteInputLocked(length, block.frame, block.frames);
        block.channel = 0;
    } else {
        enc->noteUntrackedLocked(length);
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Encode_Stop(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> g(enc->m);
        if (!enc->stopped) {
            enc->stopped = true;
            enc->stoppedAt = Clock::now();
            if (enc->proc)
                enc->proc->closeInput();
        }
        ch = enc->channel.lock();
    }
    if (ch) {
        std::lock_guard<std::mutex> g(ch->m);
        auto &v = ch->encoders;
        v.erase(std::remove(v.begin(), v.end(), enc), v.end());
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Encode_HasExited(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return TRUE;
    std::lock_guard<std::mutex> g(enc->m);
    setError(BASS_OK);
    return !enc->proc || enc->proc->hasExited() ? TRUE : FALSE;
}

BOOL BASS_Encode_WaitExit(HENCODE handle, DWORD timeout_ms)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::shared_ptr<EncoderProcess> p;
    {
        std::lock_guard<std::mutex> g(enc->m);
        p = enc->proc;
    }
    setError(BASS_OK);
    if (!p)
        return TRUE;
    if (p->waitExit(int(std::min<DWORD>(timeout_ms, 0x7FFFFFFF))))
        return TRUE;
    setError(BASS_ERROR_TIMEOUT);
    return FALSE;
}

BOOL BASS_Encode_Kill(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return FALSE;
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> g(enc->m);
        if (!enc->stopped) {
            enc->stopped = true;
            enc->stoppedAt = Clock::now();
        }
        if (enc->proc && !enc->proc->hasExited())
            enc->proc->kill();
        ch = enc->channel.lock();
    }
    if (ch) {
        std::lock_guard<std::mutex> g(ch->m);
        auto &v = ch->encoders;
        v.erase(std::remove(v.begin(), v.end(), enc), v.end());
    }
    setError(BASS_OK);
    return TRUE;
}

DWORD BASS_Encode_IsActive(HENCODE handle)
{
    auto enc = getEncoder(handle);
    if (!enc)
        return BASS_ACTIVE_STOPPED;
    std::lock_guard<std::mutex> g(enc->m);
    setError(BASS_OK);
    // A program that died reads as stopped once the layer has taken note of its death.
    if (enc->stopped || !enc->proc || (enc->proc->hasExited() && !enc->proc->diedEarly()))
        return BASS_ACTIVE_STOPPED;
    return enc->paused ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING;
}
