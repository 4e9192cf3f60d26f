// BASS_PluginLoad / BASS_PluginFree: plug-ins loaded with dlopen and kept
// while the layer or anything decoding through them holds them.
#include "AudioPlugin.h"

#include "AudioLayerInternal.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace {

std::mutex g_mutex; // guards g_plugins and g_nextHandle
std::vector<audiolayer::LoadedPlugin> g_plugins;
HPLUGIN g_nextHandle = 1; // only moves on: a freed handle is never given again

struct DlHandle {
    void *dl = nullptr;
    ~DlHandle()
    {
        if (dl)
            ::dlclose(dl);
    }
};

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}


} // namespace

std::vector<audiolayer::LoadedPlugin> audiolayer::loadedPlugins()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_plugins;
}

HPLUGIN BASS_PluginLoad(const char *file, DWORD flags)
{
    (void)flags;
    if (!file || !*file) {
        audiolayer::setError(BASS_ERROR_FILEOPEN);
        return 0;
    }
    std::string name = file;
    std::string path = name;
    if (name.find('/') == std::string::npos) {
        const std::string dir = audiolayer::executableDir();
        const std::string beside = dir.empty() ? std::string() : dir + "/" + name;
        if (!beside.empty() && exists(beside))
            path = beside; // else the bare name goes to the system's library search
    }

    auto dl = std::make_shared<DlHandle>();
    dl->dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl->dl) {
        // A file that is there but does not load is not a plug-in of ours.
        audiolayer::setError(exists(path) ? BASS_ERROR_FILEFORM : BASS_ERROR_FILEOPEN);
        return 0;
    }
    auto entry =
        reinterpret_cast<QvAudioPluginEntryFn>(::dlsym(dl->dl, QV_AUDIO_PLUGIN_ENTRY));
    const QvAudioPluginInfo *info = entry ? entry() : nullptr;
    if (!info || info->version != QV_AUDIO_PLUGIN_VERSION || !info->name) {
        audiolayer::setError(BASS_ERROR_FILEFORM);
        return 0; // dl closes the object as it goes
    }

    std::lock_guard<std::mutex> lock(g_mutex);
    for (const audiolayer::LoadedPlugin &p : g_plugins) {
        // An object loaded already is mapped once: its description is the same.
        if (p.info.get() == info) {
            audiolayer::setError(BASS_ERROR_ALREADY);
            return 0;
        }
    }
    audiolayer::LoadedPlugin loaded;
    loaded.handle = g_nextHandle++;
    if (g_nextHandle == 0)
        g_nextHandle = 1;
    loaded.info = std::shared_ptr<const QvAudioPluginInfo>(dl, info);
    g_plugins.push_back(loaded);
    audiolayer::setError(BASS_OK);
    return loaded.handle;
}

BOOL BASS_PluginFree(HPLUGIN handle)
{
    std::vector<audiolayer::LoadedPlugin> released; // unloaded outside the lock
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (handle == 0) {
            released.swap(g_plugins);
        } else {
            auto it = g_plugins.begin();
            while (it != g_plugins.end() && it->handle != handle)
                ++it;
            if (it == g_plugins.end()) {
                audiolayer::setError(BASS_ERROR_HANDLE);
                return FALSE;
            }
            released.push_back(*it);
            g_plugins.erase(it);
        }
    }
    released.clear();
    audiolayer::setError(BASS_OK);
    return TRUE;
}
