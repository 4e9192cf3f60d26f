// Internal helpers of the audio layer shared between its source files (device
// and channel core, decoders, encoders, plug-ins). Not for callers outside
// platform/audio: they use AudioLayer.h only.
#pragma once

#include "AudioLayer.h"

#include <climits>
#include <string>

#include <unistd.h>

namespace audiolayer {

// The folder of the running program, without a trailing '/'; empty if unknown.
// Encoders and plug-ins are looked for there first.
inline std::string executableDir()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    const std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Sets the calling thread's last error (what BASS_ErrorGetCode gives next).
// Every public operation calls it once: BASS_OK on success.
void setError(int code);
int lastError();

// The value stored by BASS_SetConfig for `option` (or its default), without
// touching the calling thread's error. Safe from any thread.
//   BASS_CONFIG_NET_TIMEOUT  default 5000 ms
//   BASS_CONFIG_NET_PREBUF   default 75 %
//   BASS_CONFIG_NET_PLAYLIST default 0
//   BASS_CONFIG_NET_READTIMEOUT default 0 (the net time-out applies)
//   BASS_CONFIG_REC_PERIOD   default 50 ms
DWORD configValue(DWORD option);

} // namespace audiolayer
