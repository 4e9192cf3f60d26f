// Test fixtures of the player's suites: generated signals written as WAVE files, and the same
// audio encoded to MP3 and M4A by the recorder's own encoders (lame and neroaacenc, with the
// deck's command lines), fed through the audio layer as a deck feeds them.
#pragma once

#include "AudioLayer.h"
#include "DeckCore.h"
#include "ServiceSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

#define REQUIRE_PULSE()                                                                            \
    do {                                                                                           \
        if (!std::getenv("PULSE_SERVER"))                                                          \
            QV_SKIP_WITHOUT("pulse",                                                               \
                            "PULSE_SERVER not set (start tests/scripts/service-pulse.sh)");        \
    } while (0)

// Runs the main thread's events until cond holds or the time is up.
inline bool WaitFor(const std::function<bool()> &cond, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void RunEvents(int ms)
{
    WaitFor([] { return false; }, ms);
}

// Interleaved 16-bit frames from a function of the frame index and the channel.
inline std::vector<int16_t> Signal(int rate, int chans, double seconds,
                                   const std::function<double(size_t frame, int chan)> &value)
{
    const size_t frames = size_t(std::llround(rate * seconds));
    std::vector<int16_t> pcm(frames * size_t(chans));
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < chans; ++c)
            pcm[f * size_t(chans) + size_t(c)] =
                int16_t(std::lrint(std::clamp(value(f, c), -1.0, 1.0) * 32767.0));
    return pcm;
}

// A steady tone on each side (amplitudes 0..1).
inline std::vector<int16_t> Tone(int rate, double seconds, double leftHz, double leftAmp,
                                 double rightHz, double rightAmp)
{
    return Signal(rate, 2, seconds, [=](size_t f, int c) {
        const double t = double(f) / rate;
        return c == 0 ? leftAmp * std::sin(2 * M_PI * leftHz * t)
                      : rightAmp * std::sin(2 * M_PI * rightHz * t);
    });
}

inline bool WriteWav(const QString &path, int rate, int chans, const std::vector<int16_t> &pcm)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const auto bytes = uint32_t(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(uint16_t(chans));
    u32(uint32_t(rate));
    u32(uint32_t(rate * chans * 2));
    u16(uint16_t(chans * 2));
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char *>(pcm.data()), qint64(bytes));
    return f.flush();
}

// Encodes stereo 16-bit audio at `rate` to `path` with the deck's encoder of `formato` (0 MP3,
// 1 M4A) at 128 kbit/s, fed through the layer like a recording. True when the file exists.
inline bool Encode(const QString &path, int rate, const std::vector<int16_t> &pcm, int formato,
                   int bitRate = 128000)
{
    const QString wav = path + QStringLiteral(".src.wav");
    if (!WriteWav(wav, rate, 2, pcm))
        return false;
    const QByteArray wavName = QFile::encodeName(wav);
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const HSTREAM format =
        BASS_StreamCreateFile(FALSE, wavName.constData(), 0, 0, BASS_STREAM_DECODE);
    if (!format)
        return false;
    const QByteArray cmd = deck::LineaCodificador(formato, 0, bitRate, path).toLocal8Bit();
    const HENCODE enc =
        BASS_Encode_Start(format, cmd.constData(), BASS_ENCODE_PAUSE, nullptr, nullptr);
    bool ok = enc != 0;
    for (size_t at = 0; ok && at < pcm.size();) {
        const size_t n = std::min<size_t>(48000, pcm.size() - at);
        if (BASS_Encode_Write(enc, pcm.data() + at, DWORD(n * 2))) {
            at += n;
        } else if (BASS_ErrorGetCode() == BASS_ERROR_BUSY) {
            // Faster than real time: the encoder's queue is full for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            ok = false;
        }
    }
    if (enc) {
        BASS_Encode_Stop(enc);
        ok = BASS_Encode_WaitExit(enc, 60000) && ok;
    }
    BASS_StreamFree(format);
    QFile::remove(wav);
    return ok && QFile::exists(path);
}

} // namespace audiotest
