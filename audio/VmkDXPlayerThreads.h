// The player's two background jobs, each on a worker thread of its own so that opening a file
// never waits for a full decode: the automatic cue search (TDecodeThread), which decodes the
// file from its end backwards and finds the last place at or above a threshold, and the
// waveform sampling (TObtenerMuestrasThread), which reduces the whole file to about 2000 peak
// values.
//
// Both open the file a second time as a mono 16-bit decoding stream. They share nothing with
// the player while they run: what they need is copied before the start, and the results go
// back by a synchronised call to the main thread, where it is decided whether the player still
// exists and still wants them. Neither ever shows a box; a failed read ends the job with the
// library's error code, which the player logs. A job frees itself when its body has ended.
#pragma once

#include "AudioLayer.h"
#include "VmkLists.h"

#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>

class TVmkDXPlayer;

// Bytes of one block of the cue search: one second of 44.1 kHz 16-bit mono audio.
constexpr int kCueBlockBytes = 88200;

// The cue search of one file.
class TDecodeThread : public QThread
{
    Q_OBJECT

public:
    TDecodeThread();
    ~TDecodeThread() override;

    // Set on the main thread before the start.
    void SetPlayer(TVmkDXPlayer *Player) { m_Player = Player; }
    void SetThreshold(int Threshold) { m_Threshold = Threshold; }
    void SetFileName(const QString &FileName) { m_FileName = FileName; }
    void SetWindow(void *Window) { m_Window = Window; }

    // Seconds before the end of the file, written by the body.
    double Result() const { return m_Result; }

    // Asks the body to stop: it ends without a hand-back. Any thread.
    void Detener();
    bool Detenido() const { return m_Stop.load(); }

    // The hand-back (main thread): when this search is still the player's current one and
    // was not asked to stop, the player's cue point becomes the result and OnCueFound fires.
    void CueFound();

protected:
    // Runs on the worker thread.
    void run() override;

private:
    QPointer<TVmkDXPlayer> m_Player; // read on the main thread only
    int m_Threshold = 4000;
    QString m_FileName;
    void *m_Window = nullptr;
    double m_Result = 0;
    int m_ErrorCode = BASS_OK;
    std::atomic<bool> m_Stop{false};
};

// Runs on the calling (worker) thread. The cue search's scan of a decoding stream: the time in
// seconds from just after the last sample whose magnitude is at least Threshold to the end,
// reading one-second blocks from the end. Returns false without a result when Stop is raised
// (checked before every block and sample).
bool BuscaCue(HSTREAM Stream, int Threshold, const std::atomic<bool> &Stop, double &Result);

// The waveform sampling of one file.
class TObtenerMuestrasThread : public QThread
{
    Q_OBJECT

public:
    // Player and Generation name the sampling the player started; only while the player
    // exists and Generation is still its latest are the samples handed back.
    TObtenerMuestrasThread(const QString &FileName, TVmkDXPlayer *Player, quint64 Generation);
    ~TObtenerMuestrasThread() override;

    // The hand-back (main thread): the player's SamplesReady with this thread as sender.
    void EntregaMuestras();

    // Asks the body to stop (the program's end): it ends without a hand-back. Any thread.
    void Detener();

protected:
    // Runs on the worker thread.
    void run() override;

private:
    // Main thread: whether the player still exists and wants this sampling's results.
    bool Vigente() const;

    QString m_FileName;
    QPointer<TVmkDXPlayer> m_Player; // read on the main thread only
    quint64 m_Generation = 0;
    TIntegerList *m_Lista = nullptr; // lives while the body runs
    std::atomic<bool> m_Stop{false};
};

// Runs on the calling (worker) thread. Fills List with one peak per block of a 2000th of the
// decoded length: the largest of the block's samples at even positions, never below 0. The
// file's end may come a little before the length the stream gave (see BASS_ChannelGetData). On
// failure gives false and, in *ErrorCode, the library's error code of the failed step (BASS_OK
// when the file is too short to sample). Stops early, giving false, when Stop is raised.
bool ObtenerMuestras(const QString &FileName, TIntegerList &List, int *ErrorCode = nullptr,
                     const std::atomic<bool> *Stop = nullptr);

// Asks every running cue search and sampling to stop and waits up to TimeoutMs for their
// bodies to end. For the program's end, so that none is still reading when the library goes.
void DetenTrabajosReproductor(int TimeoutMs);
