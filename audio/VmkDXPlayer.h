// The audio player component's module: TVmkDXPlayer, a non-visual player of one audio file at a
// time on a chosen output device (open, play, pause, stop, seek, loop, end and cue events,
// progress and levels every 33 ms, code, performer and title taken from the file name), the
// loading of the audio library's plug-ins at start and the release of the library at the end.
//
// Threads: every operation, property writer and event runs on the main thread. The library
// calls the player's end, slide and cue callbacks on its own thread; they only hand their work
// to the main thread, by a queued call, and return. The library guarantees that no callback
// runs once the stream is freed, so a callback never reaches a player that is gone. The cue
// search and the waveform sampling run on worker threads (VmkDXPlayerThreads.h) and hand
// their results back on the main thread.
#pragma once

#include "AudioLayer.h"
#include "VmkLists.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QTimer;
class TVmkAudioProgress;
class TVmkLevel;
class TDecodeThread;

// What the player clears on a linked progress control when playback stops.
enum TClearProgressItem : std::uint8_t { cpPosition, cpCue, cpIntro, cpPerformer, cpTitle, cpCode };
// A set of TClearProgressItem: one bit each, cpPosition the lowest.
using TClearProgressItems = std::uint8_t;
constexpr TClearProgressItems ClearItem(TClearProgressItem item)
{
    return TClearProgressItems(1u << item);
}
constexpr TClearProgressItems kAllClearProgressItems = 0x3F;

// Event handlers; the player always passes itself as Sender.
using TNotifyEvent = std::function<void(QObject *Sender)>;
using TIntegerListEvent = std::function<void(QObject *Sender, TIntegerList *AList)>;

// A 16-bit level word (0..32768) on the meter scale 0..90: 0 gives 0, any other value
// RoundEven(20 log10(v / 32768)) + 90 (32768 gives 90, 16384 gives 84, 1 gives 0).
int LevelToMeter(std::uint16_t v);

class TVmkDXPlayer : public QObject
{
    Q_OBJECT

public:
    // The owner must be a widget for the device initialisation (see InitDevice).
    explicit TVmkDXPlayer(QObject *AOwner = nullptr);
    // Stops a playing stream (OnStop fires), detaches the running cue search and samplings
    // and frees the stream.
    ~TVmkDXPlayer() override;

    // --- Operations --------------------------------------------------------------------
    // Opens the file for playback. Fails only through Error and no stream; raises only when
    // the device must be initialised and the owner is not a widget. The name may hold bytes
    // that are not UTF-8, as NombreDeBytes keeps them (VmkFileNames.h); only a file exists.
    void Open(const QString &FileName);
    void Play();
    // Pauses when playing, else plays.
    void TogglePause();
    // Stops and rewinds; OnStop fires, also without a stream.
    void Stop();
    // Moves the position; a position beyond LengthSecs, below 0 or without a stream is
    // ignored.
    void Seek(double Secs);
    double LengthSecs() const;
    double PositionSecs() const;
    bool IsPlaying() const;
    // Places the cue point (seconds before the end) or removes it (0 or below).
    void SetCuePoint(double Secs);
    void SetIntroSecs(double Secs);
    double CuePoint() const { return m_CuePoint; }
    double IntroSecs() const { return m_IntroSecs; }
    // Initialises the output device AudioDeviceIndex; throws std::runtime_error
    // "El owner debe ser twincontrol" when the owner is not a widget.
    void InitDevice();

    // Code, performer and title of a file name (see the comments in the source).
    static QString ExtractCode(const QString &FileName);
    static QString ExtractPerformer(const QString &FileName);
    static QString ExtractTitle(const QString &FileName);

    // --- Properties ----------------------------------------------------------------------
    int TipoAudio() const { return m_TipoAudio; }
    void SetTipoAudio(int Value) { m_TipoAudio = Value; }
    bool EsMusica() const { return m_EsMusica; }
    void SetEsMusica(bool Value) { m_EsMusica = Value; }
    const QString &AudioCode() const { return m_AudioCode; }
    void SetAudioCode(const QString &Value);
    int AudioDeviceIndex() const { return m_AudioDeviceIndex; }
    void SetAudioDeviceIndex(int Value);
    const QString &AudioName() const { return m_AudioName; }
    void SetAudioName(const QString &Value);
    TVmkAudioProgress *AudioProgress() const;
    void SetAudioProgress(TVmkAudioProgress *Value);
    bool AutoCue() const { return m_AutoCue; }
    void SetAutoCue(bool Value);
    int CueLevel() const { return m_CueLevel; }
    void SetCueLevel(int Value) { m_CueLevel = Value; }
    bool DecodeFileName() const { return m_DecodeFileName; }
    void SetDecodeFileName(bool Value) { m_DecodeFileName = Value; }
    const QString &PerformerName() const { return m_PerformerName; }
    void SetPerformerName(const QString &Value);
    const QString &AuthorName() const { return m_AuthorName; }
    void SetAuthorName(const QString &Value);
    int Volume() const { return m_Volume; }
    void SetVolume(int Value);
    bool Loop() const { return m_Loop; }
    void SetLoop(bool Value);
    TVmkLevel *LevelRight() const;
    void SetLevelRight(TVmkLevel *Value);
    TVmkLevel *LevelLeft() const;
    void SetLevelLeft(TVmkLevel *Value);
    int PlayerNumber() const { return m_PlayerNumber; }
    void SetPlayerNumber(int Value) { m_PlayerNumber = Value; }
    bool IsAssigned() const { return m_IsAssigned; }
    void SetIsAssigned(bool Value) { m_IsAssigned = Value; }
    // The text of the last failed Open; emptied at the start of every Open.
    const QString &Error() const { return m_Error; }
    bool AutoGetWave() const { return m_AutoGetWave; }
    void SetAutoGetWave(bool Value) { m_AutoGetWave = Value; }
    TClearProgressItems ClearProgressItems() const { return m_ClearProgressItems; }
    void SetClearProgressItems(TClearProgressItems Value) { m_ClearProgressItems = Value; }
    int FadeTimeMS() const { return m_FadeTimeMS; }
    void SetFadeTimeMS(int Value);
    double CueInSecs() const { return m_CueInSecs; }
    void SetCueInSecs(double Value);
    bool CueInEnabled() const { return m_CueInEnabled; }
    void SetCueInEnabled(bool Value);

    // The open stream (0 when none) and file name, for the owner's diagnostics.
    HSTREAM Stream() const { return m_Stream; }
    const QString &FileName() const { return m_FileName; }
    // Whether the 33 ms timer runs.
    bool TimerEnabled() const;

    // Events; each fires only when assigned.
    TNotifyEvent OnCueReached;
    TNotifyEvent OnStop;
    TNotifyEvent OnPlay;
    TNotifyEvent OnCueFound;
    TNotifyEvent OnProgress;
    TIntegerListEvent OnSamplesFound;

    // --- The worker threads' side (main thread) -------------------------------------------
    // Starts the cue search of the open file; a search already running is asked to stop and
    // its result is never used.
    void StartAutoCue();
    // Starts a waveform sampling of the open file; only the latest one hands its samples back.
    void StartGetWave();
    // The samples of the latest sampling: to the linked progress control, then OnSamplesFound.
    void SamplesReady(QObject *Sender, TIntegerList *AList);
    // A worker could not read the file: logged with the library's error code.
    void WorkerFailed(const QString &Worker, int ErrorCode);
    // The running cue search, if any.
    TDecodeThread *CueSearch() const;
    // Identifies the latest sampling; a sampling started earlier hands nothing back.
    quint64 WaveGeneration() const { return m_WaveGeneration; }

    void DoCueFound();

private:
    friend class TDecodeThread;

    void CheckCueIn();
    void RefreshProgress();
    void UpdateProgressInfo();
    void TimerTick();
    void UpdateLevels();
    void ResetLevels();
    void ClearProgress(bool Captions);
    void SetTimerEnabled(bool Enabled);
    void StopAutoCue();
    void SetLevelMeter(QPointer<TVmkLevel> &Link, TVmkLevel *Value);

    void DoPlay();
    void DoStop();
    void DoProgress();
    void DoCueReached();
    void DoSamplesFound(TIntegerList *AList);

    // What the library's callbacks hand to the main thread, for the stream they fired on.
    void EndReached(HSTREAM OnStream);
    void SlideEnded(HSTREAM OnStream);
    void CuePassed(HSTREAM OnStream);

    // Run on a library thread: they only queue the work above for the main thread.
    static void EndSyncProc(HSYNC Handle, DWORD Channel, DWORD Data, void *User);
    static void SlideSyncProc(HSYNC Handle, DWORD Channel, DWORD Data, void *User);
    static void CueSyncProc(HSYNC Handle, DWORD Channel, DWORD Data, void *User);

    int m_TipoAudio = 0;
    bool m_EsMusica = false;
    QString m_AudioCode;
    int m_AudioDeviceIndex = -1;
    QString m_AudioName;
    QPointer<TVmkAudioProgress> m_AudioProgress;
    bool m_AutoCue = true;
    int m_CueLevel = 4000;
    bool m_DecodeFileName = true;
    QString m_PerformerName;
    QString m_AuthorName;
    int m_Volume = 100;
    bool m_Loop = false;
    QPointer<TVmkLevel> m_LevelRight;
    QPointer<TVmkLevel> m_LevelLeft;
    int m_PlayerNumber = -1;
    bool m_IsAssigned = false;
    QString m_Error;
    bool m_AutoGetWave = false;
    TClearProgressItems m_ClearProgressItems = kAllClearProgressItems;
    int m_FadeTimeMS = 3000;
    double m_CueInSecs = 0;
    bool m_CueInEnabled = false;

    QString m_FileName;
    HSTREAM m_Stream = 0;
    HSYNC m_CueSync = 0;
    double m_CuePoint = 0;
    double m_IntroSecs = 0;
    bool m_CueReached = false;
    int m_InitializedDevice = -1;
    QTimer *m_Timer = nullptr;
    QPointer<TDecodeThread> m_CueSearch;
    quint64 m_WaveGeneration = 0;
};

// Offers every plug-in file ("bass*.so", any letter case) of the plug-in folder to the audio
// library by its bare file name, in directory order. Refused files are skipped silently. Runs
// once at start, after debug mode is decided and before any window or device exists.
void LoadAudioPlugins();

// Asks the player's running cue searches and samplings to stop and gives them a moment to end,
// then releases the audio library (the calling thread's output device) and every plug-in.
// Runs once at the end, after every window is gone.
void FreeAudioLibrary();

// The folder LoadAudioPlugins lists, with a trailing "/": the executable's folder, or in debug
// mode the developer folder: the environment variable QV_AUDIO_PLUGIN_DEV_DIR when set, else
// "~/proyectos/bass dlls/" (the developer's own plug-in builds).
QString AudioPluginFolder();

// Bare names of the entries of Folder that match "bass*.so" in any letter case, of every kind
// (directories, hidden entries and dangling links included), in the order the directory lists
// them. A missing folder gives none.
QStringList AudioPluginNames(const QString &Folder);
