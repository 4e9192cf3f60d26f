// Names of the audio library's error codes, for messages that say which error happened.
#pragma once

#include <QString>

// The name of the library's error constant for ErrorCode ("BASS_OK" ... "BASS_ERROR_BUSY",
// "BASS_ERROR_UNKNOWN" for -1); an empty text for a code that has no name. Pure; callable from
// any thread.
QString BASSErrorToStr(int ErrorCode);
