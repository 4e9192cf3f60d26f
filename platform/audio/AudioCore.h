// Internal objects of the audio layer: the handle table, channels (recordings,
// streams, split streams), encoders attached to channels, the capture of a
// recording device, and the layer's own threads (recording, scheduler and one
// playback thread per playing channel).
//
// Lock order (never taken the other way round): Channel::m -> SplitGroup::m ->
// Capture::m -> Encoder::m. The handle table and device tables have their own
// leaf locks. No user callback (RECORDPROC, SYNCPROC) is called with any of
// them held, so a callback may call back into the layer on the same channel.
#pragma once

#include "AudioLayer.h"
#include "AudioLayerInternal.h"
#include "StreamJoin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_stream;
class EncoderProcess;

namespace audiolayer
{

using Clock = std::chrono::steady_clock;

constexpr int kBlockMs = 20; // what a playback thread pulls at a time

enum class Kind { Recording, Stream, Split, Encoder };

struct Object : std::enable_shared_from_this<Object> {
    virtual ~Object() = default;
    DWORD handle = 0;
    Kind kind = Kind::Stream;
};

// Handle table. A handle is taken from a 32-bit counter that only moves on,
// so a freed handle is never given to a new object while an old copy may still
// be held (the counter would have to wrap, and even then live handles and the
// most recent ones are skipped).
DWORD registerObject(const std::shared_ptr<Object> &obj);
DWORD newSyncHandle();
std::shared_ptr<Object> findObject(DWORD handle);
void unregisterObject(DWORD handle);
std::vector<std::shared_ptr<Object>> allObjects();

struct SyncEntry {
    HSYNC handle = 0;
    DWORD type = 0; // without BASS_SYNC_ONETIME
    bool oneTime = false;
    QWORD param = 0;
    SYNCPROC proc = nullptr;
    void *user = nullptr;
};

struct Encoder;

struct Slide {
    bool active = false;
    float from = 1, to = 1;
    Clock::time_point start, end;
    uint64_t gen = 0;
};

// What every channel has: format, state, volume, level, syncs and encoders.
struct Channel : Object {
    std::mutex m; // guards every field of the channel and its subclasses
    std::condition_variable cv;
    int rate = 44100;
    int chans = 2;
    bool isFloat = false;
    DWORD flags = 0;
    int device = 0;
    DWORD state = BASS_ACTIVE_STOPPED;
    bool freed = false;
    float volume = 1.0f;
    float pan = 0.0f;
    Slide slide;
    std::vector<SyncEntry> syncs;
    std::vector<std::shared_ptr<Encoder>> encoders;
    // Peak of the most recent block, 0..32768 per side.
    uint32_t levelL = 0, levelR = 0;
    Clock::time_point levelTime;
    // The sync whose callback is running now (0: none) and the thread running
    // it, so that freeing the channel or removing that sync can wait for it.
    HSYNC syncRunning = 0;
    std::thread::id syncThread;

    int sampleBytes() const { return isFloat ? 4 : 2; }
    int frameBytes() const { return sampleBytes() * chans; }
    // Volume now, following a running slide. Caller holds m.
    float currentVolumeLocked(Clock::time_point now) const;
    // An encoder of the channel died having taken its frames up to `frame` (a capture's frame
    // for a recording, a source frame for a split): whoever goes on after the channel is
    // stopped or freed (the next recording on the capture, the split taking its place) starts
    // there. Takes the locks it needs; caller holds none of the channel's.
    virtual void resumeAt(uint64_t frame) { (void)frame; }
};

// Measures the peak of a block (16-bit or float) into levelL/levelR. Caller
// holds ch.m.
void measureLevelLocked(Channel &ch, const void *pcm, long frames);
// Level word of a channel; caller holds ch.m.
DWORD levelWordLocked(const Channel &ch);

// Queues the channel's syncs of `type` for the scheduler thread. Caller holds
// ch.m. `data` is handed to the callback. A sync removed, or a channel freed,
// before its callback's turn comes is not called; a one-time sync is removed
// when its callback runs.
void postSyncsLocked(Channel &ch, DWORD type, DWORD data);
// Position syncs for a block covering [fromByte, toByte).
void postPositionSyncsLocked(Channel &ch, QWORD fromByte, QWORD toByte);
// Waits until no callback of `sync` (0: of any sync) of the channel runs,
// unless the calling thread is the one running it. Caller holds ch.m through
// lk; ch.syncs no longer lists what must not run again.
void waitForSyncLocked(Channel &ch, std::unique_lock<std::mutex> &lk, HSYNC sync);

// An encoder fed with a channel's PCM.
struct Encoder : Object {
    std::mutex m; // guards the fields below
    std::shared_ptr<EncoderProcess> proc;
    // Which of the channel's frames went where in the program's input (the WAVE stream, its
    // header first), so that a death can tell the first frame the program did not read: runs
    // of blocks, oldest first, each the input bytes [byte, byte + bytes) holding the frames
    // [frame, frame + frames). `tracked` turns false at a write whose frames are not known.
    struct Run {
        uint64_t byte, bytes, frame, frames;
    };
    static constexpr size_t kRuns = 16;
    std::deque<Run> runs;
    uint64_t inputBytes = 0; // bytes of the input so far, header included
    bool tracked = true;
    bool runsDropped = false; // the oldest runs were let go of
    // `bytes` more of the input carry the frames [frame, frame + frames). Caller holds m.
    void noteInputLocked(uint64_t bytes, uint64_t frame, uint64_t frames);
    // `bytes` more of the input whose frames are not known. Caller holds m.
    void noteUntrackedLocked(uint64_t bytes);
    // The first frame not wholly in the first `taken` bytes of the input; false when the runs
    // cannot tell. Caller holds m.
    bool frameAfterLocked(uint64_t taken, uint64_t &frame) const;
    // The first frame the program may not have read yet (its queue and its pipe hold the rest);
    // false when the runs cannot tell. Caller holds m.
    bool firstUnreadLocked(uint64_t &frame) const;
    std::weak_ptr<Channel> channel;
    DWORD channelHandle = 0;
    bool paused = false;  // started with BASS_ENCODE_PAUSE: only Encode_Write feeds it
    bool stopped = false; // input closed (stop, channel gone) or died
    bool died = false;
    Clock::time_point stoppedAt;
    // Its program has exited and its process object was let go of (at goneAt):
    // only the handle is left, for HasExited/WaitExit/IsActive.
    bool gone = false;
    Clock::time_point goneAt;
};

// How long, and how many, finished encoders keep their handles. Longer than
// anyone waits for an encoder to end after its stop (a deck waits 10 s).
constexpr std::chrono::seconds kFinishedEncoderKeep{60};
constexpr size_t kFinishedEncoderCap = 256;
// Lets go of the processes of finished encoders and of the handles of those
// that finished longest ago (beyond the time or the number above); a handle
// whose program has not exited stays. Housekeeping, and each encoder start,
// which leaves `room` for its own.
void housekeepEncoders(size_t room = 0);
// Encoder handles kept whose programs have exited.
size_t finishedEncoderHandles();

// Feeds un-paused encoders of the channel with a block whose first frame is `frame` (as
// resumeAt counts them; any thread; never blocks on a pipe). Takes ch.m briefly.
void feedEncoders(Channel &ch, const void *pcm, size_t bytes, uint64_t frame);
// The same with ch.m held by the caller, so that a block is either handed to
// the encoders or, when the channel was stopped meanwhile, not taken at all.
void feedEncodersLocked(Channel &ch, const void *pcm, size_t bytes, uint64_t frame);
// The block a RECORDPROC is being handed on this thread, so that what the callback writes to
// a paused encoder of that recording (BASS_Encode_Write) is known to carry those frames.
struct CallbackBlock {
    DWORD channel = 0; // 0: none, or already written once
    uint64_t frame = 0, frames = 0;
};
CallbackBlock &callbackBlock();
// Closes the input of every encoder of the channel and detaches them. Caller
// holds ch.m.
void detachEncodersLocked(Channel &ch);

// ---- Recording -----------------------------------------------------------

// The PulseAudio record stream of one recording device at one format, shared
// by every recording on that device and kept alive for a while after the last
// recording on it stops, so that a recording started right after another one
// stopped (a file rotation) continues with the very next sample.
struct Capture {
    int device = 0;
    std::string source; // PulseAudio source name
    int rate = 44100;
    int chans = 2;
    pa_stream *stream = nullptr; // touched under the PulseAudio lock only
    int fragmentMs = 0;          // what the server hands at a time; PulseAudio lock

    std::mutex m; // guards the fields below
    // The last capFrames frames captured: frame i (counted from the stream's
    // first) sits at slot i % capFrames. Allocated once, not cleared: its pages
    // become resident as the capture first writes them.
    std::unique_ptr<int16_t[]> ring;
    uint64_t capFrames = 0;
    // How far behind head a recording may fall before frames are lost; the
    // rest of the ring is a margin for a block being handed out of it.
    uint64_t keepFrames = 0;
    uint64_t head = 0; // frames captured since the start (absolute index)
    bool failed = false;
    bool ready = false;
    int users = 0;
    // Where the last recording to stop left off, for the next one to continue.
    bool handoverValid = false;
    uint64_t handoverPos = 0;
    Clock::time_point handoverTime;
    // When frames were captured: the steady-clock time (ns) of frame 0 that the
    // arrivals imply (arrival time less the frames captured before it), the
    // earliest over the current [0] and the previous [1] second, so that a
    // fragment handed over late does not date its frames late, while the
    // sound card's own clock may drift against ours over longer times.
    int64_t originNs[2] = {INT64_MAX, INT64_MAX};
    int64_t originBucketEndNs = 0;
    // The recording thread is woken once head reaches this (UINT64_MAX: not
    // until it sets a new one).
    uint64_t wakeAt = UINT64_MAX;
    // Recording thread only: the soonest frame one of its recordings needs, in
    // the pass under way.
    uint64_t passNeed = UINT64_MAX;
    uint64_t passId = 0;
};

struct Recording : Channel {
    std::shared_ptr<Capture> cap;
    uint64_t cursor = 0; // next frame (absolute capture index) to deliver
    uint64_t delivered = 0;
    uint64_t lost = 0; // frames the ring ran over before they were delivered
    RECORDPROC proc = nullptr;
    void *user = nullptr;
    int periodMs = 50;
    uint64_t periodFrames = 1; // a block goes out once this much has arrived
    bool inCallback = false;
    // A stop from another thread waits for what was captured up to it
    // (flushTo), or up to the cut when the cut came before the stop.
    bool flushWanted = false;
    int64_t flushAtNs = 0; // steady clock
    uint64_t flushTo = 0;
    // The cut: only frames captured before cutNs (steady clock) are handed
    // out. cutFrame is that frame, once it has been captured (cutKnown).
    bool cutSet = false;
    int64_t cutNs = 0;
    bool cutKnown = false;
    uint64_t cutFrame = 0;
    // An encoder died with its frames up to resumeFrame: the next recording on the capture
    // starts there.
    bool resumeSet = false;
    uint64_t resumeFrame = 0;
    void resumeAt(uint64_t frame) override;
};

// ---- Streams and splits --------------------------------------------------

// A decoder behind a stream (files and URLs).
struct PcmSource {
    virtual ~PcmSource() = default;
    virtual int sampleRate() = 0;
    virtual int channels() = 0;
    virtual bool isFloat() = 0;
    virtual long read(void *dst, long frames) = 0; // 0 at the end, <0 error
    virtual bool seekFrame(int64_t frame) = 0;
    virtual int64_t lengthFrames() = 0; // -1 unknown
    virtual bool isNetwork() = 0;
    virtual void cancel() = 0;
    virtual int origBits() { return 16; }
    // The error of the last read that failed (BASS_OK after a clean end).
    virtual int lastError() { return BASS_OK; }
    // A live URL stream: when its first frame went on air (system clock, µs); 0 unknown.
    // Both may be called while another thread reads.
    virtual int64_t airUs() { return 0; }
    // Frames handed out so far.
    virtual int64_t positionFrames() { return 0; }
    // A live URL stream: what it delivered, `undelivered` of the frames handed out not
    // passed on (see StreamJoin.h); null for anything else.
    virtual std::shared_ptr<const streamjoin::Tail> tail(int64_t undelivered)
    {
        (void)undelivered;
        return nullptr;
    }
};

struct SplitGroup;

// A channel that can be played: a stream or a split stream.
struct PlayChannel : Channel {
    bool decode = false;
    bool ended = false;
    uint64_t posFrames = 0; // frames pulled from the source
    int speaker = 0;        // 0 all, 1 front left only, 2 front right only
    bool flushRequest = false;
    bool threadRunning = false;
    bool stalled = false;
    // The source is a live URL stream: on the no-sound device the channel is
    // taken as fast as the server sends it rather than by the clock.
    bool live = false;
    // Why the channel stopped by itself (BASS_OK while it has not).
    int endError = BASS_OK;
    uint64_t playGen = 0; // bumped by stop/seek/pause: the pacing restarts
    // What the listener hears, on a sink (the server holds a quarter second
    // ahead of it): frame heardFrame at heardAt, moving on with the clock while
    // heardRunning. Until the server has told its latency in the current run
    // (heardKnown false) it is the frame the run started from. Set by the
    // playback thread after each write, and by play, pause, stop and seek.
    uint64_t heardFrame = 0;
    Clock::time_point heardAt;
    bool heardKnown = false;
    bool heardRunning = false;
    // The frame heard now: posFrames on the no-sound device and for decoding
    // channels. Caller holds m.
    uint64_t heardFrameLocked(Clock::time_point now) const;
    // A new run starts at posFrames (a seek, a stop, a play after a stop):
    // nothing of it has been heard yet. Caller holds m.
    void restartHeardLocked();
    // Pulls up to `frames` frames into dst in the channel's format. Called
    // without m held, from the playback thread (or GetData's caller).
    // Returns frames, 0 at the end, -1 on error (ends too), -2 no data yet,
    // -3 held at a cut (a split).
    // A split hands out the frames but keeps them until commit(): a block
    // that is dropped (the channel was stopped meanwhile) is handed out again.
    virtual long pull(void *dst, long frames) = 0;
    // The frames of the last pull were taken. Caller holds m.
    virtual void commit(long frames) { (void)frames; }
    // The frame the last pull began with, as resumeAt counts them (a split's source frame).
    // Caller holds m.
    virtual uint64_t pulledFromLocked() { return posFrames; }
    // Why the source ended (after a pull gave 0 or -1): BASS_ERROR_ENDED at
    // its end or when a server closed the connection, else the read's error.
    virtual int sourceEndError() { return BASS_ERROR_ENDED; }
    virtual bool seekable() { return false; }
    virtual bool seekTo(uint64_t frame) { return false; }
    virtual int64_t lengthFrames() { return -1; }
};

struct Stream : PlayChannel {
    // Declared before src: the decoder holds a pointer to the flag.
    std::shared_ptr<std::atomic<bool>> cancelFlag; // URL streams: aborts a blocked read
    std::unique_ptr<PcmSource> src;
    std::mutex srcMutex;               // guards reads and seeks of src
    std::shared_ptr<SplitGroup> group; // set once split streams exist
    std::string filename;
    bool network = false;   // a URL stream: never seekable (known without srcMutex,
                            // which a blocked network read holds)
    DWORD openFlags = 0;    // the flags it was opened with (a parked stream is taken
                            // again only with the same ones)
    int srcError = BASS_OK; // error of the last failed read; guarded by srcMutex
    long pull(void *dst, long frames) override;
    int sourceEndError() override;
    bool seekable() override;
    bool seekTo(uint64_t frame) override;
    int64_t lengthFrames() override;
};

struct Split;

// Splits of one decoding source. The source is read by whichever split needs
// data, straight into a ring that every split of the group reads with its own
// cursor.
struct SplitGroup {
    SplitGroup() = default;
    SplitGroup(const SplitGroup &) = delete;
    SplitGroup &operator=(const SplitGroup &) = delete;
    ~SplitGroup();

    std::mutex m; // guards the fields below and every Split's cursor and fields
    std::condition_variable cv;
    std::weak_ptr<Stream> source;
    std::vector<std::weak_ptr<Split>> splits;
    bool reading = false;
    bool ended = false;
    int endError = BASS_OK; // why the source ended
    bool live = false;      // the source is a URL stream
    int srcChans = 2;
    int srcSampleBytes = 2;
    size_t frameBytes = 4;
    int rate = 44100;
    // What was read from the source: frame i (counted from the source's
    // first) sits at slot i & (capFrames - 1). The ring's address space is
    // mapped once for maxFrames; capFrames (a power of two) starts small and
    // doubles only while a split that plays lags further behind, so that only
    // what is used becomes resident. Frames before tail were written over.
    uint8_t *ring = nullptr;
    uint64_t maxFrames = 0;
    uint64_t capFrames = 0;
    uint64_t tail = 0;
    uint64_t head = 0; // frames read from the source so far
    // When reads of the source returned (system clock, microseconds since the
    // epoch): the frames from `frame` up to the next anchor's came with the
    // read that returned at `readUs`, and are taken to have arrived evenly
    // since the read before it returned (over no longer than they play). The
    // oldest are dropped when it is full.
    struct Anchor {
        uint64_t frame;
        int64_t readUs;
    };
    static constexpr size_t kAnchors = 512;
    Anchor anchors[kAnchors];
    size_t anchorFirst = 0, anchorCount = 0;
    // A URL stream freed and opened again: where its splits had got to, in
    // the order they were created. Splits created on the stream again take
    // these places in the same order. The ring keeps a place's frames (as it
    // keeps those of a split that plays) until keepUntil.
    struct Place {
        int ordinal;
        uint64_t cursor;
        Clock::time_point keepUntil;
        bool operator<(const Place &o) const { return ordinal < o.ordinal; }
    };
    int nextOrdinal = 0;
    std::vector<Place> released; // splits freed
    std::vector<Place> carry;    // places to take again, in creation order
    size_t carryNext = 0;

    // The first frame that arrived at or after `us` (head when every frame
    // read so far came before it). Caller holds m.
    uint64_t firstFrameReadFromLocked(int64_t us) const;
};

struct Split : PlayChannel {
    std::shared_ptr<SplitGroup> group;
    std::vector<int> map; // source channel of each split channel
    bool identity = true; // map takes every source channel in order
    // Guarded by group->m:
    uint64_t cursor = 0; // next source frame to hand out
    bool toHead = false; // stopped: played again, it starts at what is read now
    // Stopped while it played: its frames are kept a while for the split that
    // may take its place (a file rotation) once it is freed.
    Clock::time_point keepUntil;
    int ordinal = 0;     // place among the group's splits, by creation
    int64_t cutUs = 0;   // hands out only frames read before this (0: no cut)
    uint64_t lost = 0;   // frames written over before this split took them
    // An encoder died with its frames up to resumeFrame: the ring keeps them from there, and
    // the split taking this one's place starts there.
    bool resumeSet = false;
    uint64_t resumeFrame = 0;
    // The first frame its encoders' programs may not have read yet, as of its last commit:
    // the ring keeps it, should one of them die (unreadKnown false: not known).
    bool unreadKnown = false;
    uint64_t unreadFrom = 0;
    long pull(void *dst, long frames) override;
    void commit(long frames) override;
    uint64_t pulledFromLocked() override;
    void resumeAt(uint64_t frame) override;
    int sourceEndError() override;
};

// Starts (if needed) the playback thread of a channel. Caller holds ch.m.
void ensurePlaybackThreadLocked(const std::shared_ptr<PlayChannel> &ch);

// ---- Layer threads -------------------------------------------------------

// Registers a recording with the recording thread.
void addRecording(const std::shared_ptr<Recording> &rec);
// Has the recording thread look at every recording again (a paused one was
// played). Takes only the thread's own leaf lock.
void wakeRecordingThread();
bool onRecordingThread();
// Stops and frees a recording; returns when its callback can no longer run
// (at once when called from the recording thread itself).
void stopRecording(const std::shared_ptr<Recording> &rec);
// Frees a stream or split: stops it, detaches encoders, cancels its source.
void freePlayChannel(const std::shared_ptr<PlayChannel> &ch);
// Frees the URL streams that were freed by their owner and not taken again
// within the hand-over window (housekeeping, AudioStreams.cpp).
void housekeepStreams();

// Scheduler: runs sync callbacks and timed work (slide ends, housekeeping).
void schedulerPost(std::function<void()> fn);
void schedulerAt(Clock::time_point when, std::function<void()> fn);
// Bounds the process's malloc arenas (M_ARENA_MAX = kMallocArenas) once, at
// the layer's first use, unless the environment sets them already.
constexpr int kMallocArenas = 4;
void boundMallocArenas();
// Starts the scheduler, if no sync or slide has yet, so that its once-a-second
// housekeeping runs: a program that sets no syncs still gets finished encoders
// and failed captures let go of.
void ensureHousekeeping();

// ---- Handle look-up (for the public operations) ----------------------------

// The channel behind a handle; sets BASS_ERROR_HANDLE and gives null for an
// unknown handle or an encoder's.
std::shared_ptr<Channel> getChannel(DWORD h);
// The channel as a played one (a stream or a split), or null.
std::shared_ptr<PlayChannel> asPlay(const std::shared_ptr<Channel> &ch);
// The encoder behind a handle; sets BASS_ERROR_HANDLE and gives null if none.
std::shared_ptr<Encoder> getEncoder(DWORD h);
// Checks the device a new played stream goes on (sets the error if it is not
// initialised). Decoding channels need none: they take device 0.
bool pickDevice(DWORD flags, int &device);

// Split streams (AudioSplits.cpp): a split freed from a URL stream keeps its
// place for the stream's next opening. Caller holds group.m.
void releaseSplitLocked(SplitGroup &group, Split &sp);
// A split is stopped; `played` when it was playing or paused. Caller holds
// sp.group->m.
void splitStoppedLocked(Split &sp, bool played);

// Devices (AudioDevices.cpp)
bool outputDeviceInitialised(int device);
std::string outputDeviceSink(int device); // PulseAudio sink name, "" for device 0
bool recordDeviceInitialised(int device);
std::string recordDeviceSource(int device);
int currentOutputDevice(); // -1 none
int currentRecordDevice(); // -1 none

// Cut and loss of a recording (AudioRecord.cpp) and of a split (AudioSplits.cpp), for
// QV_ChannelSetCut and QV_ChannelGetLost. Each takes the locks it needs.
bool recordingSetCut(const std::shared_ptr<Recording> &rec, int64_t epochMs);
uint64_t recordingLost(const std::shared_ptr<Recording> &rec);
bool splitSetCut(const std::shared_ptr<Split> &sp, int64_t epochMs);
uint64_t splitLost(const std::shared_ptr<Split> &sp);

// Capture management (AudioRecord.cpp)
// A recording of `periodMs` on the device's capture at that format.
std::shared_ptr<Capture> acquireCapture(int device, int rate, int chans, int periodMs, int &err);
void releaseCapturesOfDevice(int device);

} // namespace audiolayer
