// Audio-layer plug-ins: shared objects that add decoders to the layer.
//
// A plug-in exports the C function named by QV_AUDIO_PLUGIN_ENTRY
// ("qv_audio_plugin_entry"), which returns a description of what it adds.
// BASS_PluginLoad takes a plug-in by file name (a bare name is looked for
// beside the running executable first, then by the system's library search)
// and refuses any shared object without that entry point or with a
// description of another version (BASS_ERROR_FILEFORM).
#pragma once

#include "AudioLayer.h"

#include <cstdint>
#include <memory>
#include <vector>

#define QV_AUDIO_PLUGIN_VERSION 1u

extern "C" {

// A decoder a plug-in adds. Every function may be called from any thread.
struct QvAudioPluginDecoder {
    // Opens `path` when the plug-in can decode it and fills its sample rate
    // and channel count; null when the file is not its format.
    void *(*open)(const char *path, uint32_t *rate, uint32_t *chans);
    // Reads up to maxFrames interleaved 32-bit float frames; gives the frames
    // read, 0 at the end, a negative value on error.
    int64_t (*read)(void *decoder, float *frames, uint32_t maxFrames);
    void (*close)(void *decoder);
};

// What the entry point returns; it stays valid while the plug-in is loaded.
struct QvAudioPluginInfo {
    uint32_t version;                     // QV_AUDIO_PLUGIN_VERSION
    const char *name;                     // for diagnostics
    const QvAudioPluginDecoder *decoder;  // may be null
};

typedef const QvAudioPluginInfo *(*QvAudioPluginEntryFn)(void);

} // extern "C"

namespace audiolayer {

struct LoadedPlugin {
    HPLUGIN handle = 0;
    // Holding this keeps the shared object mapped, also after
    // BASS_PluginFree, until the last holder lets go.
    std::shared_ptr<const QvAudioPluginInfo> info;
};

// The plug-ins loaded now, in load order.
std::vector<LoadedPlugin> loadedPlugins();

} // namespace audiolayer
