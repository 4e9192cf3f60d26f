// The audio layer's core: per-thread errors, configuration, the handle table,
// the scheduler thread that runs sync callbacks (AudioSyncs.cpp) and timed
// work, channel levels and volume slides, and the output and recording devices.
//
// Device numbering: output device 0 is the no-sound device; output devices
// 1..n are the PulseAudio sinks and recording devices 0..n-1 the sources
// (sink monitors included). At the first enumeration of a run the devices are
// numbered in the order of their PulseAudio names, which do not change across
// restarts, so a number stored in a settings file keeps naming the same
// device as long as the same devices exist. Devices that appear later in a run
// are added at the end and devices that vanish keep their number (reported
// without BASS_DEVICE_ENABLED), so numbers never shift while the program runs.
#include "AudioCore.h"
#include "EncoderProcess.h"
#include "PulseContext.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace audiolayer {

// ---- Errors and configuration --------------------------------------------

namespace {
thread_local int t_error = BASS_OK;

std::mutex g_configMutex; // guards g_config
std::map<DWORD, DWORD> g_config = {
    {BASS_CONFIG_NET_TIMEOUT, 5000},
    {BASS_CONFIG_NET_PREBUF, 75},
    {BASS_CONFIG_NET_PLAYLIST, 0},
    {BASS_CONFIG_NET_READTIMEOUT, 0},
    {BASS_CONFIG_REC_PERIOD, 100},
};
} // namespace

void setError(int code)
{
    t_error = code;
}

int lastError()
{
    return t_error;
}

DWORD configValue(DWORD option)
{
    std::lock_guard<std::mutex> g(g_configMutex);
    auto it = g_config.find(option);
    return it == g_config.end() ? 0 : it->second;
}

// ---- Handle table ----------------------------------------------------------

namespace {
std::mutex g_handleMutex; // guards g_objects and g_nextHandle
std::unordered_map<DWORD, std::shared_ptr<Object>> &objects()
{
    static auto *m = new std::unordered_map<DWORD, std::shared_ptr<Object>>;
    return *m;
}
DWORD g_nextHandle = 0x10000;

DWORD nextHandleLocked()
{
    for (;;) {
        DWORD h = g_nextHandle++;
        if (h == 0 || h == 0xFFFFFFFFu)
            continue;
        if (objects().count(h))
            continue;
        return h;
    }
}
} // namespace

DWORD registerObject(const std::shared_ptr<Object> &obj)
{
    std::lock_guard<std::mutex> g(g_handleMutex);
    DWORD h = nextHandleLocked();
    obj->handle = h;
    objects()[h] = obj;
    return h;
}

DWORD newSyncHandle()
{
    std::lock_guard<std::mutex> g(g_handleMutex);
    return nextHandleLocked();
}

std::shared_ptr<Object> findObject(DWORD handle)
{
    std::lock_guard<std::mutex> g(g_handleMutex);
    auto it = objects().find(handle);
    return it == objects().end() ? nullptr : it->second;
}

void unregisterObject(DWORD handle)
{
    std::shared_ptr<Object> keep; // destroyed outside the lock
    std::lock_guard<std::mutex> g(g_handleMutex);
    auto it = objects().find(handle);
    if (it != objects().end()) {
        keep = it->second;
        objects().erase(it);
    }
}

std::vector<std::shared_ptr<Object>> allObjects()
{
    std::lock_guard<std::mutex> g(g_handleMutex);
    std::vector<std::shared_ptr<Object>> v;
    v.reserve(objects().size());
    for (auto &kv : objects())
        v.push_back(kv.second);
    return v;
}

// ---- Scheduler thread ------------------------------------------------------

namespace {

struct Timed {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timed &o) const { return when != o.when ? when > o.when : seq > o.seq; }
};

struct Scheduler {
    std::mutex m; // guards the queues
    std::condition_variable cv;
    std::deque<std::function<void()>> now;
    std::vector<Timed> timed; // min-heap on when
    uint64_t seq = 0;
    bool started = false;
};

Scheduler &scheduler()
{
    static auto *s = new Scheduler;
    return *s;
}

void housekeeping();

// Runs on the scheduler thread: sync callbacks, slide ends, housekeeping.
void schedulerLoop()
{
    Scheduler &s = scheduler();
    Clock::time_point nextHouse = Clock::now() + std::chrono::seconds(1);
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        Clock::time_point wake = nextHouse;
        if (!s.timed.empty())
            wake = std::min(wake, s.timed.front().when);
        if (s.now.empty())
            s.cv.wait_until(lk, wake);
        std::function<void()> fn;
        Clock::time_point t = Clock::now();
        if (!s.now.empty()) {
            fn = std::move(s.now.front());
            s.now.pop_front();
        } else if (!s.timed.empty() && s.timed.front().when <= t) {
            std::pop_heap(s.timed.begin(), s.timed.end(), std::greater<Timed>());
            fn = std::move(s.timed.back().fn);
            s.timed.pop_back();
        } else if (t >= nextHouse) {
            nextHouse = t + std::chrono::seconds(1);
            lk.unlock();
            housekeeping();
            lk.lock();
            continue;
        } else {
            continue;
        }
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
    }
}

void ensureSchedulerLocked(Scheduler &s)
{
    if (!s.started) {
        boundMallocArenas();
        s.started = true;
        std::thread(schedulerLoop).detach();
    }
}

} // namespace

void schedulerPost(std::function<void()> fn)
{
    Scheduler &s = scheduler();
    std::lock_guard<std::mutex> g(s.m);
    ensureSchedulerLocked(s);
    s.now.push_back(std::move(fn));
    s.cv.notify_one();
}

void ensureHousekeeping()
{
    Scheduler &s = scheduler();
    std::lock_guard<std::mutex> g(s.m);
    ensureSchedulerLocked(s);
}

void schedulerAt(Clock::time_point when, std::function<void()> fn)
{
    Scheduler &s = scheduler();
    std::lock_guard<std::mutex> g(s.m);
    ensureSchedulerLocked(s);
    s.timed.push_back(Timed{when, s.seq++, std::move(fn)});
    std::push_heap(s.timed.begin(), s.timed.end(), std::greater<Timed>());
    s.cv.notify_one();
}

void boundMallocArenas()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef M_ARENA_MAX
        // glibc gives each new thread an arena of its own up to eight per
        // core; with a thread per deck most of them hold little but their own
        // free space. Our audio paths hardly allocate, so a few do.
        const char *tunables = ::getenv("GLIBC_TUNABLES");
        if (!::getenv("MALLOC_ARENA_MAX") &&
            !(tunables && std::strstr(tunables, "glibc.malloc.arena_max")))
            ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
    });
}

// ---- Levels and volume -----------------------------------------------------

float Channel::currentVolumeLocked(Clock::time_point now) const
{
    if (!slide.active)
        return volume;
    if (now >= slide.end)
        return slide.to;
    double total = std::chrono::duration<double>(slide.end - slide.start).count();
    double done = std::chrono::duration<double>(now - slide.start).count();
    double f = total > 0 ? std::clamp(done / total, 0.0, 1.0) : 1.0;
    return float(slide.from + (slide.to - slide.from) * f);
}

void measureLevelLocked(Channel &ch, const void *pcm, long frames)
{
    uint32_t pk[2] = {0, 0};
    const int n = ch.chans;
    if (ch.isFloat) {
        const float *p = static_cast<const float *>(pcm);
        for (long f = 0; f < frames; ++f)
            for (int c = 0; c < n; ++c) {
                float v = std::fabs(p[f * n + c]) * 32768.0f;
                uint32_t u = v >= 32768.0f ? 32768u : uint32_t(v);
                uint32_t &dst = pk[c == 0 ? 0 : (c == 1 ? 1 : 1)];
                dst = std::max(dst, u);
            }
    } else if (n <= 2) {
        // The common cases, kept simple enough for the compiler to vectorise: the peak of
        // each side of 16-bit mono or stereo.
        const int16_t *p = static_cast<const int16_t *>(pcm);
        int32_t l = 0, r = 0;
        if (n == 1) {
            for (long i = 0; i < frames; ++i)
                l = std::max(l, std::abs(int32_t(p[i])));
        } else {
            for (long f = 0; f < frames; ++f) {
                l = std::max(l, std::abs(int32_t(p[2 * f])));
                r = std::max(r, std::abs(int32_t(p[2 * f + 1])));
            }
        }
        pk[0] = uint32_t(l);
        pk[1] = uint32_t(r);
    } else {
        const int16_t *p = static_cast<const int16_t *>(pcm);
        for (long f = 0; f < frames; ++f)
            for (int c = 0; c < n; ++c) {
                int v = p[f * n + c];
                uint32_t u = uint32_t(v < 0 ? -v : v);
                uint32_t &dst = pk[c == 0 ? 0 : 1];
                dst = std::max(dst, u);
            }
    }
    if (n == 1)
        pk[1] = pk[0];
    ch.levelL = pk[0];
    ch.levelR = pk[1];
    ch.levelTime = Clock::now();
}

DWORD levelWordLocked(const Channel &ch)
{
    // A level older than a fifth of a second is stale (nothing flowed).
    if (Clock::now() - ch.levelTime > std::chrono::milliseconds(200))
        return 0;
    return (ch.levelL & 0xFFFF) | ((ch.levelR & 0xFFFF) << 16);
}

// ---- Encoders on channels ----------------------------------------------------

void feedEncoders(Channel &ch, const void *pcm, size_t bytes, uint64_t frame)
{
    // The calling thread's own list, so that a block costs no allocation.
    thread_local std::vector<std::shared_ptr<Encoder>> encs;
    {
        std::lock_guard<std::mutex> g(ch.m);
        if (ch.encoders.empty())
            return;
        encs.assign(ch.encoders.begin(), ch.encoders.end());
    }
    const uint64_t frames = bytes / uint64_t(ch.frameBytes());
    for (auto &e : encs) {
        std::lock_guard<std::mutex> g(e->m);
        if (e->stopped || e->paused || !e->proc)
            continue;
        if (e->proc->write(pcm, bytes))
            e->noteInputLocked(bytes, frame, frames);
    }
    encs.clear();
}

void detachEncodersLocked(Channel &ch)
{
    for (auto &e : ch.encoders) {
        std::lock_guard<std::mutex> g(e->m);
        if (!e->stopped) {
            e->stopped = true;
            e->stoppedAt = Clock::now();
            if (e->proc)
                e->proc->closeInput();
        }
    }
    ch.encoders.clear();
}

// ---- Devices -------------------------------------------------------------------

namespace {

struct DeviceEntry {
    std::string name; // PulseAudio name; "" for the no-sound device
    std::string description;
    bool present = true;
    bool monitor = false;
    bool isDefault = false;
    bool init = false;
    std::vector<std::string> ports;
};

std::mutex g_devMutex; // guards the device tables and the string pool
std::deque<DeviceEntry> &outDevs()
{
    static auto *d = new std::deque<DeviceEntry>{DeviceEntry{"", "No sound", true, false, false,
                                                             false, {}}};
    return *d;
}
std::deque<DeviceEntry> &recDevs()
{
    static auto *d = new std::deque<DeviceEntry>;
    return *d;
}
bool g_enumerated = false;

// Strings handed out through BASS_DEVICEINFO and BASS_RecordGetInputName stay
// valid for the life of the process.
const char *intern(const std::string &s)
{
    static auto *pool = new std::deque<std::string>;
    for (auto &p : *pool)
        if (p == s)
            return p.c_str();
    pool->push_back(s);
    return pool->back().c_str();
}

// The device of the calling thread; a thread that never chose one uses the
// device that was last initialised or chosen by any thread.
thread_local int t_outDevice = -2;
thread_local int t_recDevice = -2;
std::atomic<int> g_lastOutDevice{-1};
std::atomic<int> g_lastRecDevice{-1};

// Marks `device` of `table` initialised. A thread that initialises a device
// works on it next, also when another caller had already initialised it (the
// callers ignore the result).
BOOL initDevice(std::deque<DeviceEntry> &table, int device, int &current,
                std::atomic<int> &last)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device < 0 || size_t(device) >= table.size() || !table[device].present) {
        setError(BASS_ERROR_DEVICE);
        return FALSE;
    }
    current = device;
    last = device;
    if (table[device].init) {
        setError(BASS_ERROR_ALREADY);
        return FALSE;
    }
    table[device].init = true;
    setError(BASS_OK);
    return TRUE;
}

// Makes an initialised `device` of `table` the calling thread's current one.
// An empty table that was never read means there is no sound server.
BOOL selectDevice(std::deque<DeviceEntry> &table, DWORD device, int &current,
                  std::atomic<int> &last)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device >= table.size()) {
        setError(table.empty() && !g_enumerated ? BASS_ERROR_DRIVER : BASS_ERROR_DEVICE);
        return FALSE;
    }
    if (!table[device].init) {
        setError(BASS_ERROR_INIT);
        return FALSE;
    }
    current = int(device);
    last = int(device);
    setError(BASS_OK);
    return TRUE;
}

void mergeDevices(std::deque<DeviceEntry> &table, std::vector<PulseDevice> list,
                  const std::string &defName, size_t firstIndex)
{
    std::sort(list.begin(), list.end(),
              [](const PulseDevice &a, const PulseDevice &b) { return a.name < b.name; });
    for (size_t i = firstIndex; i < table.size(); ++i) {
        table[i].present = false;
        table[i].isDefault = false;
    }
    for (auto &d : list) {
        DeviceEntry *e = nullptr;
        for (size_t i = firstIndex; i < table.size(); ++i)
            if (table[i].name == d.name)
                e = &table[i];
        if (!e) {
            table.push_back(DeviceEntry{});
            e = &table.back();
            e->name = d.name;
            e->description = d.description;
            e->monitor = d.monitor;
        }
        e->present = true;
        e->isDefault = d.name == defName;
        e->ports = d.ports;
    }
}

// Re-reads the server's devices. False (tables unchanged) without a server.
bool refreshDevices()
{
    std::vector<PulseDevice> sinks, sources;
    std::string defSink, defSource;
    if (!PulseContext::instance().listDevices(sinks, sources, defSink, defSource)) {
        std::lock_guard<std::mutex> g(g_devMutex);
        for (size_t i = 1; i < outDevs().size(); ++i)
            outDevs()[i].present = false;
        for (auto &d : recDevs())
            d.present = false;
        return false;
    }
    std::lock_guard<std::mutex> g(g_devMutex);
    mergeDevices(outDevs(), sinks, defSink, 1);
    mergeDevices(recDevs(), sources, defSource, 0);
    g_enumerated = true;
    return true;
}

void ensureEnumerated()
{
    bool need;
    {
        std::lock_guard<std::mutex> g(g_devMutex);
        need = !g_enumerated;
    }
    if (need)
        refreshDevices();
}

void fillInfo(const DeviceEntry &e, BASS_DEVICEINFO *info)
{
    if (!info)
        return;
    info->name = intern(e.description);
    info->driver = intern(e.name);
    DWORD f = 0;
    f |= e.present ? DWORD(BASS_DEVICE_ENABLED) : 0u;
    f |= e.isDefault ? DWORD(BASS_DEVICE_DEFAULT) : 0u;
    f |= e.init ? DWORD(BASS_DEVICE_INIT) : 0u;
    f |= e.monitor ? DWORD(BASS_DEVICE_LOOPBACK) : 0u;
    info->flags = f;
}

int resolveOutDevice(int device)
{
    // -1: the server's default sink; without one, the first sink.
    if (device != -1)
        return device;
    std::lock_guard<std::mutex> g(g_devMutex);
    for (size_t i = 1; i < outDevs().size(); ++i)
        if (outDevs()[i].present && outDevs()[i].isDefault)
            return int(i);
    for (size_t i = 1; i < outDevs().size(); ++i)
        if (outDevs()[i].present)
            return int(i);
    return -1;
}

int resolveRecDevice(int device)
{
    if (device != -1)
        return device;
    std::lock_guard<std::mutex> g(g_devMutex);
    for (size_t i = 0; i < recDevs().size(); ++i)
        if (recDevs()[i].present && recDevs()[i].isDefault)
            return int(i);
    for (size_t i = 0; i < recDevs().size(); ++i)
        if (recDevs()[i].present)
            return int(i);
    return -1;
}

} // namespace

bool outputDeviceInitialised(int device)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    return device >= 0 && size_t(device) < outDevs().size() && outDevs()[device].init;
}

std::string outputDeviceSink(int device)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device <= 0 || size_t(device) >= outDevs().size())
        return "";
    return outDevs()[device].name;
}

bool recordDeviceInitialised(int device)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    return device >= 0 && size_t(device) < recDevs().size() && recDevs()[device].init;
}

std::string recordDeviceSource(int device)
{
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device < 0 || size_t(device) >= recDevs().size())
        return "";
    return recDevs()[device].name;
}

int currentOutputDevice()
{
    return t_outDevice != -2 ? t_outDevice : g_lastOutDevice.load();
}

int currentRecordDevice()
{
    return t_recDevice != -2 ? t_recDevice : g_lastRecDevice.load();
}

// ---- Housekeeping ------------------------------------------------------------------

void housekeepCaptures(); // AudioRecord.cpp

namespace {

// Runs on the scheduler thread, once a second: ends the failed captures
// nobody uses, closes the freed URL streams nobody took again and lets go of
// finished encoders.
void housekeeping()
{
    housekeepCaptures();
    housekeepStreams();
    housekeepEncoders();
}

} // namespace

} // namespace audiolayer

using namespace audiolayer;

// ---- Public: errors and configuration ------------------------------------------

int BASS_ErrorGetCode()
{
    return t_error;
}

BOOL BASS_SetConfig(DWORD option, DWORD value)
{
    std::lock_guard<std::mutex> g(g_configMutex);
    auto it = g_config.find(option);
    if (it == g_config.end()) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    if (option == BASS_CONFIG_REC_PERIOD && (value < 5 || value > 1000)) {
        setError(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    if (option == BASS_CONFIG_NET_PREBUF && value > 100)
        value = 100;
    it->second = value;
    setError(BASS_OK);
    return TRUE;
}

DWORD BASS_GetConfig(DWORD option)
{
    std::lock_guard<std::mutex> g(g_configMutex);
    auto it = g_config.find(option);
    if (it == g_config.end()) {
        setError(BASS_ERROR_ILLPARAM);
        return DWORD(-1);
    }
    setError(BASS_OK);
    return it->second;
}

// ---- Public: output devices ------------------------------------------------------

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *win, const void *clsid)
{
    boundMallocArenas();
    if (device < -1) {
        setError(BASS_ERROR_DEVICE);
        return FALSE;
    }
    if (device != 0) {
        if (!refreshDevices()) {
            setError(BASS_ERROR_DRIVER);
            return FALSE;
        }
        device = resolveOutDevice(device);
    }
    return initDevice(outDevs(), device, t_outDevice, g_lastOutDevice);
}

BOOL BASS_SetDevice(DWORD device)
{
    return selectDevice(outDevs(), device, t_outDevice, g_lastOutDevice);
}

DWORD BASS_GetDevice()
{
    int d = currentOutputDevice();
    if (d < 0 || !outputDeviceInitialised(d)) {
        setError(BASS_ERROR_INIT);
        return DWORD(-1);
    }
    setError(BASS_OK);
    return DWORD(d);
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info)
{
    // Enumeration loops start at 0: read the server's list afresh then.
    if (device == 0)
        refreshDevices();
    else
        ensureEnumerated();
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device >= outDevs().size()) {
        setError(BASS_ERROR_DEVICE);
        return FALSE;
    }
    fillInfo(outDevs()[device], info);
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Free()
{
    int d = currentOutputDevice();
    if (d < 0 || !outputDeviceInitialised(d)) {
        setError(BASS_ERROR_INIT);
        return FALSE;
    }
    // Every stream playing on the device goes with it.
    for (auto &obj : allObjects()) {
        if (obj->kind != Kind::Stream && obj->kind != Kind::Split)
            continue;
        auto ch = std::static_pointer_cast<PlayChannel>(obj);
        bool on;
        {
            // Decoding streams play nowhere: a worker reading one keeps it.
            std::lock_guard<std::mutex> g(ch->m);
            on = ch->device == d && !ch->decode;
        }
        if (on)
            freePlayChannel(ch);
    }
    {
        std::lock_guard<std::mutex> g(g_devMutex);
        outDevs()[d].init = false;
    }
    setError(BASS_OK);
    return TRUE;
}

// ---- Public: recording devices ----------------------------------------------------

BOOL BASS_RecordInit(int device)
{
    boundMallocArenas();
    if (device < -1) {
        setError(BASS_ERROR_DEVICE);
        return FALSE;
    }
    if (!refreshDevices()) {
        setError(BASS_ERROR_DRIVER);
        return FALSE;
    }
    device = resolveRecDevice(device);
    return initDevice(recDevs(), device, t_recDevice, g_lastRecDevice);
}

BOOL BASS_RecordSetDevice(DWORD device)
{
    ensureEnumerated();
    return selectDevice(recDevs(), device, t_recDevice, g_lastRecDevice);
}

DWORD BASS_RecordGetDevice()
{
    int d = currentRecordDevice();
    if (d < 0 || !recordDeviceInitialised(d)) {
        setError(BASS_ERROR_INIT);
        return DWORD(-1);
    }
    setError(BASS_OK);
    return DWORD(d);
}

BOOL BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO *info)
{
    bool ok = device == 0 ? refreshDevices() : (ensureEnumerated(), true);
    std::lock_guard<std::mutex> g(g_devMutex);
    if (device >= recDevs().size()) {
        setError(!ok && recDevs().empty() ? BASS_ERROR_DRIVER : BASS_ERROR_DEVICE);
        return FALSE;
    }
    fillInfo(recDevs()[device], info);
    setError(BASS_OK);
    return TRUE;
}

const char *BASS_RecordGetInputName(int input)
{
    int d = currentRecordDevice();
    std::lock_guard<std::mutex> g(g_devMutex);
    if (d < 0 || size_t(d) >= recDevs().size() || !recDevs()[d].init) {
        setError(BASS_ERROR_INIT);
        return nullptr;
    }
    const auto &ports = recDevs()[d].ports;
    if (input < 0 || size_t(input) >= ports.size()) {
        setError(BASS_ERROR_ILLPARAM);
        return nullptr;
    }
    setError(BASS_OK);
    return intern(ports[input]);
}

BOOL BASS_RecordFree()
{
    int d = currentRecordDevice();
    if (d < 0 || !recordDeviceInitialised(d)) {
        setError(BASS_ERROR_INIT);
        return FALSE;
    }
    // Every recording on the device stops; its capture ends at once.
    for (auto &obj : allObjects()) {
        if (obj->kind != Kind::Recording)
            continue;
        auto rec = std::static_pointer_cast<Recording>(obj);
        bool on;
        {
            std::lock_guard<std::mutex> g(rec->m);
            on = rec->device == d;
        }
        if (on)
            stopRecording(rec);
    }
    releaseCapturesOfDevice(d);
    {
        std::lock_guard<std::mutex> g(g_devMutex);
        recDevs()[d].init = false;
    }
    setError(BASS_OK);
    return TRUE;
}
