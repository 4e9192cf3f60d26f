// Internal helpers of the audio layer shared between its source files (device
// and channel core, decoders, encoders, plug-ins). Not for callers outside
// platform/audio: they use AudioLayer.h only.
#pragma once

#include "AudioLayer.h"

namespace audiolayer {

// Sets the calling thread's last error (what BASS_ErrorGetCode gives next).
// Every public operation calls it once: BASS_OK on success.
void setError(int code);
int lastError();

// The value stored by BASS_SetConfig for `option` (or its default), without
// touching the calling thread's error. Safe from any thread.
//   BASS_CONFIG_NET_TIMEOUT  default 5000 ms
//   BASS_CONFIG_NET_PREBUF   default 75 %
//   BASS_CONFIG_NET_PLAYLIST default 0
//   BASS_CONFIG_REC_PERIOD   default 50 ms
DWORD configValue(DWORD option);

} // namespace audiolayer
