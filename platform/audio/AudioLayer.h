// The audio layer: sound devices, capture, file and URL streams, channels,
// synchronisation callbacks, split streams, external encoders and plug-ins.
//
// Every caller in the recorder and the player reaches audio only through the
// operations declared here. Devices live on PulseAudio (libpulse), streams are
// decoded by FFmpeg, encoders are child processes fed a WAVE stream on their
// standard input. Nothing here depends on Qt.
//
// Conventions the callers rely on:
// - Handles are 32-bit; 0 (or FALSE) means failure and BASS_ErrorGetCode()
//   then gives the error code of the calling thread's last call. A handle is
//   never reused for a new object while an old copy may still be held.
// - Devices are process-wide; the current output and recording devices are
//   per thread. Output device 0 is the no-sound device: decoding and split
//   streams run there at real-time pace without output. Output devices 1..n
//   are the PulseAudio sinks, recording devices 0..n-1 the sources (monitors
//   included), both numbered in a stable order.
// - Level words: low 16 bits first channel, high 16 bits second channel,
//   0..32768 each; all bits set on failure.
// - Positions and lengths are in bytes of the channel's sample format.
// - Callbacks (recording, sync, encoder notifications) run on the layer's own
//   threads and may call back into the layer on the same channel.
//
// Choices made where a caller could not tell:
// - Device numbers follow the PulseAudio names (sorted at the first
//   enumeration of a run), so a stored number names the same device after a
//   restart; devices that appear later are added at the end, vanished ones
//   keep their number without BASS_DEVICE_ENABLED.
// - BASS_Init / BASS_RecordInit of a device already initialised return FALSE
//   with BASS_ERROR_ALREADY and leave it as it is, but still make it the
//   calling thread's current device. A thread that never chose a device uses
//   the one last initialised or chosen by any thread.
// - A recording is freed by BASS_ChannelStop (as by BASS_StreamFree and
//   BASS_RecordFree); the call returns once its callback can no longer run,
//   at once when made from a callback. The device's capture keeps running a
//   few seconds after its last recording stops: a recording started on the
//   same device within three seconds of a stop (a file rotation) begins with
//   the frame after the last one the stopped recording delivered, and a
//   paused recording gets everything from its start when un-paused. A
//   recording may fall four seconds behind its capture (paused, started late
//   after a stop, or held up by a slow callback); what the capture runs over
//   beyond that is lost and counted (QV_ChannelGetLost). A RECORDPROC's buffer
//   is the layer's own copy of the block, taken from the capture under its
//   lock: it stays as it is until the callback returns, however long that
//   takes (a callback that must keep it longer copies it). Capture is 16-bit
//   only (BASS_SAMPLE_FLOAT gives BASS_ERROR_FORMAT).
// - An un-paused encoder of a recording gets each block before the RECORDPROC
//   sees it; encoders of a played stream get what is pulled, before volume.
//   Levels are measured before volume too. Stopping or freeing a channel
//   closes the input of its encoders (their programs finish their files);
//   an encoder's handle answers HasExited/WaitExit/IsActive for a minute
//   after its program ended, for the last 256 of them at most (the oldest go
//   first; a handle whose program still runs is always kept). One thread of
//   the layer serves the pipes of every encoder of the process.
// - An encoder whose program dies while its channel runs (an un-paused one, or
//   a paused one that a recording's callback gives each block once with
//   BASS_Encode_Write) leaves the channel a place to go on from: the next
//   recording on the device (within the hand-over window of its stop), or the
//   split created in the channel's place on its URL stream opened again,
//   begins with the first frame the program had not read from its input (what
//   its pipe still held counts as not read), so only what was inside the
//   program is lost. BASS_Encode_IsActive tells of the death once that place
//   is set.
// - The layer's first use (BASS_Init, BASS_RecordInit, the first sync or
//   encoder) bounds the process's malloc arenas to four (M_ARENA_MAX), unless
//   MALLOC_ARENA_MAX or GLIBC_TUNABLES already say how many.
// - When the sound server goes away (or kills one of our streams), the
//   channels on it stop by themselves rather than go silent: a recording,
//   playing or paused, is handed what had been captured, then reports
//   STOPPED, its END syncs fire and its encoders' input is closed so their
//   files are finished; its handle stays valid until it is stopped or freed,
//   and BASS_ChannelPlay on it fails with BASS_ERROR_ENDED. A played stream
//   whose output fails stops the same way and opens a new output when played
//   again. Later calls connect to the server again (at most once a second).
// - URL streams: a decoding URL stream freed while it still runs keeps its
//   connection for three seconds; BASS_StreamCreateURL of the same URL with
//   the same flags within that time gives the same stream under a new handle
//   at once, continuing with the next byte, and split streams created on it
//   take the places of the ones freed before it, in creation order, each
//   continuing with the next sample (a file rotation loses and repeats
//   nothing). Two owners of one URL may swap connections that way. A stream
//   that has ended, or still has split streams, is closed when freed.
// - A live URL stream's split playing on the no-sound device is taken as fast
//   as the server sends: the burst a server sends a new listener goes to its
//   encoders at once, so a server that closes the connection or goes quiet
//   (BASS_CONFIG_NET_READTIMEOUT) ends it at once, with everything received
//   encoded. BASS_ChannelGetEndError then says why.
// - Opening a live URL stream (one without a size) reads the server's burst up
//   to where the audio comes in real time (a fifth of a second more than the
//   burst takes), which tells when its first frame went on air
//   (QV_ChannelGetAirTime). An opening follows 5 redirects at most (more fail
//   with BASS_ERROR_FILEOPEN); a web page or other text fails with
//   BASS_ERROR_FILEFORM, and bytes that give no audio within 5 s of the
//   server's answer with BASS_ERROR_DECODE.
// - A URL stream opened with QV_StreamCreateURLAfter skips, at its start, the
//   audio that the earlier stream of the same URL delivered (what its splits
//   took), if that one was closed within the last minute: a server that drops
//   a listener sends it again, in its burst, audio it already had. Nothing is
//   skipped where the new connection's start does not run into that one's end.
// - A split stream stopped and played again starts with what is read from the
//   source at that moment, not with what it would have held. A new split
//   starts with the next frame read from the source.
// - A played channel's position is the frame being heard: the sound server
//   holds a quarter second ahead of the sink, and what it holds does not
//   count yet. A pause corks the server's stream (the sound stops at once and
//   resumes where it stopped); a stop or a seek flushes it, and a stopped file
//   stream goes back to what was heard. Position syncs fire when their frame
//   is heard, and a channel whose source has ended stays playing until its
//   last frame has been heard; then it stops and its END syncs fire. A block
//   is scaled by the volume of the moment it will be heard. On the no-sound
//   device what was pulled counts as heard.
// - A 0 ms slide sets the value at once and fires no slide sync (the slide
//   it cuts short did not complete).
// - No sync callback runs once BASS_ChannelRemoveSync of its sync, or the
//   free of its channel (BASS_StreamFree, the stop of a recording, BASS_Free,
//   BASS_RecordFree), has returned: a callback already running is waited for,
//   unless the call comes from that callback. A callback must therefore not
//   wait for a thread that may free its channel or remove its sync.
// - Files are opened by name only (from memory or a part: BASS_ERROR_NOTAVAIL);
//   DOWNLOADPROC and ENCODEPROC are accepted but never called.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using BOOL = int;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using HCHANNEL = DWORD; // any channel: stream, recording or split stream
using HSTREAM = DWORD;
using HRECORD = DWORD;
using HSYNC = DWORD;
using HENCODE = DWORD;
using HPLUGIN = DWORD;

// Error codes (BASS_ErrorGetCode).
enum : int {
    BASS_OK = 0,
    BASS_ERROR_MEM = 1,
    BASS_ERROR_FILEOPEN = 2,
    BASS_ERROR_DRIVER = 3,
    BASS_ERROR_BUFLOST = 4,
    BASS_ERROR_HANDLE = 5,
    BASS_ERROR_FORMAT = 6,
    BASS_ERROR_POSITION = 7,
    BASS_ERROR_INIT = 8,
    BASS_ERROR_START = 9,
    BASS_ERROR_SSL = 10,
    BASS_ERROR_ALREADY = 14,
    BASS_ERROR_NOCHAN = 18,
    BASS_ERROR_ILLTYPE = 19,
    BASS_ERROR_ILLPARAM = 20,
    BASS_ERROR_NO3D = 21,
    BASS_ERROR_NOEAX = 22,
    BASS_ERROR_DEVICE = 23,
    BASS_ERROR_NOPLAY = 24,
    BASS_ERROR_FREQ = 25,
    BASS_ERROR_NOTFILE = 27,
    BASS_ERROR_NOHW = 29,
    BASS_ERROR_EMPTY = 31,
    BASS_ERROR_NONET = 32,
    BASS_ERROR_CREATE = 33,
    BASS_ERROR_NOFX = 34,
    BASS_ERROR_NOTAVAIL = 37,
    BASS_ERROR_DECODE = 38,
    BASS_ERROR_DX = 39,
    BASS_ERROR_TIMEOUT = 40,
    BASS_ERROR_FILEFORM = 41,
    BASS_ERROR_SPEAKER = 42,
    BASS_ERROR_VERSION = 43,
    BASS_ERROR_CODEC = 44,
    BASS_ERROR_ENDED = 45,
    BASS_ERROR_BUSY = 46,
    BASS_ERROR_UNKNOWN = -1,
};

// BASS_SetConfig options.
enum : DWORD {
    BASS_CONFIG_NET_TIMEOUT = 0x0B,     // ms to wait for a server to connect/answer
    BASS_CONFIG_NET_PREBUF = 0x0F,      // % of the buffer to fill before a URL stream starts
    BASS_CONFIG_NET_PLAYLIST = 0x15,    // 1: follow .pls/.m3u playlists in StreamCreateURL
    BASS_CONFIG_NET_READTIMEOUT = 0x37, // ms an open URL stream may go without data
                                        // before it fails with BASS_ERROR_TIMEOUT;
                                        // 0: BASS_CONFIG_NET_TIMEOUT
    BASS_CONFIG_REC_PERIOD = 0x1C,      // ms between recording callbacks (default 100)
};

// Init, stream and recording flags.
enum : DWORD {
    BASS_SAMPLE_MONO = 0x2,        // decode/downmix to one channel
    BASS_SAMPLE_LOOP = 0x4,        // loop the channel at its end
    BASS_SAMPLE_FLOAT = 0x100,     // 32-bit float samples instead of 16-bit
    BASS_STREAM_PRESCAN = 0x20000, // scan the file: exact length, sample-accurate seeks
    BASS_STREAM_DECODE = 0x200000, // decode only: read with ChannelGetData, never played
    BASS_RECORD_PAUSE = 0x8000,    // start the recording paused
    BASS_ENCODE_PAUSE = 0x20,      // encoder fed only by BASS_Encode_Write
    BASS_SPEAKER_FRONTLEFT = 0x11000000,
    BASS_SPEAKER_FRONTRIGHT = 0x21000000,
};

// Device info flags.
enum : DWORD {
    BASS_DEVICE_ENABLED = 0x1,
    BASS_DEVICE_DEFAULT = 0x2,
    BASS_DEVICE_INIT = 0x4,
    BASS_DEVICE_LOOPBACK = 0x8, // a recording device that is a sink's monitor
};

// Channel activity (BASS_ChannelIsActive).
enum : DWORD {
    BASS_ACTIVE_STOPPED = 0,
    BASS_ACTIVE_PLAYING = 1,
    BASS_ACTIVE_STALLED = 2,
    BASS_ACTIVE_PAUSED = 3,
};

// Attributes.
enum : DWORD {
    BASS_ATTRIB_FREQ = 1,
    BASS_ATTRIB_VOL = 2,
    BASS_ATTRIB_PAN = 3,
};

// Position modes.
enum : DWORD {
    BASS_POS_BYTE = 0,
};

// Sync types (BASS_ChannelSetSync).
enum : DWORD {
    BASS_SYNC_POS = 0,              // param: byte position
    BASS_SYNC_END = 2,              // the channel reached its end (or the stream ended)
    BASS_SYNC_SLIDE = 5,            // an attribute slide finished
    BASS_SYNC_ENCODER_DIED = 0x100, // our own: an encoder on the channel exited early
    BASS_SYNC_ONETIME = 0x80000000, // flag: remove the sync after it fired once
};

// BASS_ChannelGetData length flags.
enum : DWORD {
    BASS_DATA_AVAILABLE = 0, // with length 0: bytes buffered (recording channels)
    BASS_DATA_FLOAT = 0x40000000,
};

struct BASS_DEVICEINFO {
    const char *name;   // human-readable description
    const char *driver; // PulseAudio name of the sink or source
    DWORD flags;        // BASS_DEVICE_*
};

struct BASS_CHANNELINFO {
    DWORD freq;
    DWORD chans;
    DWORD flags;
    DWORD ctype;
    DWORD origres; // bits per sample of the source
    HPLUGIN plugin;
    const char *filename;
};

// Runs on the layer's recording thread for every captured block; return FALSE
// to stop the recording. Must not block.
using RECORDPROC = BOOL (*)(HRECORD handle, const void *buffer, DWORD length, void *user);
// Runs on a layer thread; may call back into the layer on the same channel.
using SYNCPROC = void (*)(HSYNC handle, DWORD channel, DWORD data, void *user);
// Raw stream bytes as downloaded, if the caller wants a copy; may be null.
using DOWNLOADPROC = void (*)(const void *buffer, DWORD length, void *user);
// Encoded output of an encoder (not used with external command lines).
using ENCODEPROC = void (*)(HENCODE handle, DWORD channel, const void *buffer, DWORD length,
                            void *user);

// Errors and configuration
int BASS_ErrorGetCode();
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);

// Output devices
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *win, const void *clsid);
BOOL BASS_SetDevice(DWORD device);
DWORD BASS_GetDevice(); // (DWORD)-1 with BASS_ERROR_INIT when none is current
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info);
BOOL BASS_Free(); // frees the calling thread's current output device

// Recording devices
BOOL BASS_RecordInit(int device);
BOOL BASS_RecordSetDevice(DWORD device);
DWORD BASS_RecordGetDevice();
BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO *info);
const char *BASS_RecordGetInputName(int input);
// flags: BASS_RECORD_PAUSE; HIWORD(flags) may give the callback period in ms.
HRECORD BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC proc, void *user);
BOOL BASS_RecordFree(); // frees the calling thread's current recording device

// Streams
HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD flags);
HSTREAM BASS_StreamCreateURL(const char *url, DWORD offset, DWORD flags, DOWNLOADPROC proc,
                             void *user);
// Whether BASS_StreamCreateURL takes the URL's scheme (http:// and https://, in any case); the
// URL is not opened.
BOOL BASS_StreamURLSchemeSupported(const char *url);
BOOL BASS_StreamFree(HSTREAM handle);
// Makes every URL stream being opened or read give up at once (program shutdown).
void BASS_StreamCancelAllURL();
// BASS_StreamCreateURL (offset 0, no download callback) of a stream that follows `previous`,
// an earlier URL stream of the same URL, freed by now (0: none): what `previous` delivered is
// skipped at the new connection's start (see the conventions above). Where `previous` was
// freed a moment ago and still holds its connection, that connection is taken up, as by
// BASS_StreamCreateURL. A stream that delivered nothing passes on what the stream it followed
// delivered.
HSTREAM QV_StreamCreateURLAfter(const char *url, DWORD flags, HSTREAM previous);

// Channels
BOOL BASS_ChannelPlay(HCHANNEL handle, BOOL restart);
BOOL BASS_ChannelStop(HCHANNEL handle);
BOOL BASS_ChannelPause(HCHANNEL handle);
DWORD BASS_ChannelIsActive(HCHANNEL handle);
DWORD BASS_ChannelGetLevel(HCHANNEL handle);
DWORD BASS_ChannelFlags(HCHANNEL handle, DWORD flags, DWORD mask); // (DWORD)-1 on failure
BOOL BASS_ChannelGetInfo(HCHANNEL handle, BASS_CHANNELINFO *info);
BOOL BASS_ChannelSetAttribute(HCHANNEL handle, DWORD attrib, float value);
BOOL BASS_ChannelGetAttribute(HCHANNEL handle, DWORD attrib, float *value);
BOOL BASS_ChannelSlideAttribute(HCHANNEL handle, DWORD attrib, float value, DWORD time_ms);
BOOL BASS_ChannelIsSliding(HCHANNEL handle, DWORD attrib);
QWORD BASS_ChannelGetLength(HCHANNEL handle, DWORD mode);   // (QWORD)-1 on failure
QWORD BASS_ChannelGetPosition(HCHANNEL handle, DWORD mode); // (QWORD)-1 on failure
BOOL BASS_ChannelSetPosition(HCHANNEL handle, QWORD pos, DWORD mode);
double BASS_ChannelBytes2Seconds(HCHANNEL handle, QWORD pos); // negative on failure
QWORD BASS_ChannelSeconds2Bytes(HCHANNEL handle, double pos); // (QWORD)-1 on failure
// Decoding channels: reads up to `length` bytes of samples; (DWORD)-1 at the
// end (BASS_ERROR_ENDED) or when the source cannot be read (its reason, such as
// BASS_ERROR_FILEFORM or BASS_ERROR_DECODE). The length of a file stream
// opened without BASS_STREAM_PRESCAN is the container's estimate, which for an
// MP3 counts the encoder's padding: its data ends a little before it.
DWORD BASS_ChannelGetData(HCHANNEL handle, void *buffer, DWORD length);
DWORD BASS_ChannelGetDevice(HCHANNEL handle); // (DWORD)-1 on failure
// Why a channel stopped by itself: BASS_OK while it has not (or it was stopped
// by a call, or played again); BASS_ERROR_ENDED at the end of its source or
// when its server closed the connection, BASS_ERROR_TIMEOUT when the server
// sent nothing for the read time-out, BASS_ERROR_NONET when the connection
// failed, BASS_ERROR_DEVICE when its output went away; a recording whose
// capture failed gives BASS_ERROR_ENDED. -1 with BASS_ERROR_HANDLE for an
// unknown handle.
int BASS_ChannelGetEndError(HCHANNEL handle);
BOOL BASS_ChannelUpdate(HCHANNEL handle, DWORD length_ms);

// Recorder extensions of this layer.
// Ends what a recording or a split stream hands out at the frame that was captured (a
// recording) or read from its source (a split) at `epochMs`, in milliseconds since the
// epoch on the system clock. Later frames are held back, not dropped: a recording started
// on the same device right after this one stops, or a split created on the same stream
// again after this one is freed, continues with exactly that frame. 0 removes the cut.
// FALSE with BASS_ERROR_HANDLE for an unknown handle, BASS_ERROR_NOTAVAIL for a channel
// that is neither.
BOOL QV_ChannelSetCut(HCHANNEL handle, int64_t epochMs);
// Frames of a recording or a split stream that were lost because its ring ran over them
// before they were handed out, since it was created; (QWORD)-1 on failure.
QWORD QV_ChannelGetLost(HCHANNEL handle);
// When the frame that a live URL stream, or a split stream of one, hands out next went on air,
// in milliseconds since the epoch on the system clock: its server sent it no later than it
// arrived, and the audio that came ahead of real time (a server's burst) went on air before
// the connection was made. 0 with BASS_ERROR_NOTAVAIL for any other channel.
int64_t QV_ChannelGetAirTime(HCHANNEL handle);

// Synchronisation
HSYNC BASS_ChannelSetSync(HCHANNEL handle, DWORD type, QWORD param, SYNCPROC proc, void *user);
BOOL BASS_ChannelRemoveSync(HCHANNEL handle, HSYNC sync);

// Encoders: the command line names an external program (no shell); it is
// looked up beside the executable first, then on PATH, and fed a WAVE header
// and the channel's PCM on its standard input.
HENCODE BASS_Encode_Start(HCHANNEL handle, const char *cmdline, DWORD flags, ENCODEPROC proc,
                          void *user);
BOOL BASS_Encode_Write(HENCODE handle, const void *buffer, DWORD length);
// Closes the encoder's input so the program finishes its file; returns at once.
BOOL BASS_Encode_Stop(HENCODE handle);
// TRUE once the encoder's program has exited (or never started); FALSE while
// it may still be writing its file. A stopped, exited encoder's handle stays
// valid for this query.
BOOL BASS_Encode_HasExited(HENCODE handle);
// Waits up to timeout_ms for the program to exit; TRUE when it has.
BOOL BASS_Encode_WaitExit(HENCODE handle, DWORD timeout_ms);
// Kills the encoder's program at once (one that does not finish its file after
// its stop); the file is left as it stands. The handle stays valid.
BOOL BASS_Encode_Kill(HENCODE handle);
// Activity of an encoder: BASS_ACTIVE_PLAYING while running, _PAUSED when
// started paused and fed by Write, _STOPPED once it has died or been stopped.
DWORD BASS_Encode_IsActive(HENCODE handle);

// Mixer add-on: split streams. chanmap lists source channel indexes ending
// with -1, or is null for all channels.
HSTREAM BASS_Split_StreamCreate(DWORD channel, DWORD flags, const int *chanmap);

// Plug-ins: a shared object offered by its bare file name.
HPLUGIN BASS_PluginLoad(const char *file, DWORD flags);
BOOL BASS_PluginFree(HPLUGIN handle); // 0 frees every plug-in

// A plug-in is a shared object that exports this entry point; it returns the
// decoder table the plug-in adds (see AudioPlugin.h). Anything else is refused.
#define QV_AUDIO_PLUGIN_ENTRY "qv_audio_plugin_entry"
