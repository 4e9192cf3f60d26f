// A plug-in the audio layer accepts: it exports the entry point and describes
// itself. It adds no decoder, so loading it changes nothing else.
#include "AudioPlugin.h"

extern "C" __attribute__((visibility("default"))) const QvAudioPluginInfo *
qv_audio_plugin_entry(void)
{
    static const QvAudioPluginInfo info = {QV_AUDIO_PLUGIN_VERSION, "qvtest", nullptr};
    return &info;
}
