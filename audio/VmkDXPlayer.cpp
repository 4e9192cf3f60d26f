// The player component's module: the player, plug-in loading at start, library release at the
// end.
#include "VmkDXPlayer.h"

#include "AudioLayer.h"
#include "VmkAudioProgress.h"
#include "VmkDXPlayerThreads.h"
#include "VmkFileNames.h"
#include "VmkLevel.h"
#include "VmkMainThread.h"
#include "vmkAudioUtils.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <stdexcept>

namespace {

// On Linux the library's plug-ins are shared objects; the mask keeps the library's own prefix.
const QString kPluginMask = QStringLiteral("bass*.so");
const char *const kDevFolderVariable = "QV_AUDIO_PLUGIN_DEV_DIR";

QString withSlash(const QString &folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString executableFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (module start-up), ask the system.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path();
}

} // namespace

QString AudioPluginFolder()
{
    if (IsDebugMode()) {
        const QString dev = qEnvironmentVariable(kDevFolderVariable);
        if (!dev.isEmpty())
            return withSlash(dev);
        return withSlash(QDir::homePath() + QStringLiteral("/proyectos/bass dlls"));
    }
    return withSlash(executableFolder());
}

QStringList AudioPluginNames(const QString &Folder)
{
    QDir dir(Folder);
    dir.setNameFilters({kPluginMask}); // matched without regard to letter case
    dir.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Unsorted);
    return dir.entryList();
}

void LoadAudioPlugins()
{
    // Only the names come from the folder: each is offered bare, and the library decides
    // where such a name is found (beside the executable, then the system's library search).
    const QStringList names = AudioPluginNames(AudioPluginFolder());
    for (const QString &name : names)
        BASS_PluginLoad(QFile::encodeName(name).constData(), 0);
}

void FreeAudioLibrary()
{
    // A cue search or sampling still reading would outlive the library; they stop within a
    // block. The wait is bounded so that a file system that hangs cannot hold the exit.
    DetenTrabajosReproductor(2000);
    BASS_Free();
    BASS_PluginFree(0);
}

// ---- Names from the file name ------------------------------------------------------------

namespace {

// The file name without its folder and without its extension (from the last ".").
QString BaseName(const QString &FileName)
{
    QString name = FileName;
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        name = name.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 ? name.left(dot) : name;
}

// Without leading and trailing characters whose code is that of the space or below.
QString TrimControl(const QString &s)
{
    int from = 0;
    int to = int(s.size());
    while (from < to && s.at(from).unicode() <= 32)
        ++from;
    while (to > from && s.at(to - 1).unicode() <= 32)
        --to;
    return s.mid(from, to - from);
}

} // namespace

// Code: the text before the first "-", trimmed; without "-" the whole base name as it is.
QString TVmkDXPlayer::ExtractCode(const QString &FileName)
{
    const QString base = BaseName(FileName);
    const int first = base.indexOf(QLatin1Char('-'));
    return first < 0 ? base : TrimControl(base.left(first));
}

// Performer: between the first and the second "-"; with one "-" the text before it; without
// any the whole base name.
QString TVmkDXPlayer::ExtractPerformer(const QString &FileName)
{
    const QString base = BaseName(FileName);
    const int first = base.indexOf(QLatin1Char('-'));
    if (first < 0)
        return base;
    const int second = base.indexOf(QLatin1Char('-'), first + 1);
    if (second < 0)
        return TrimControl(base.left(first));
    return TrimControl(base.mid(first + 1, second - first - 1));
}

// Title: everything after the second "-" (later ones stay part of it); with one "-" the text
// after it; without any the whole base name.
QString TVmkDXPlayer::ExtractTitle(const QString &FileName)
{
    const QString base = BaseName(FileName);
    const int first = base.indexOf(QLatin1Char('-'));
    if (first < 0)
        return base;
    const int second = base.indexOf(QLatin1Char('-'), first + 1);
    if (second < 0)
        return TrimControl(base.mid(first + 1));
    return TrimControl(base.mid(second + 1));
}

int LevelToMeter(std::uint16_t v)
{
    if (v == 0)
        return 0;
    return RoundEven(20.0 * std::log10(double(v) / 32768.0)) + 90;
}

// ---- The player ---------------------------------------------------------------------------

TVmkDXPlayer::TVmkDXPlayer(QObject *AOwner) : QObject(AOwner)
{
    m_Timer = new QTimer(this);
    m_Timer->setInterval(33);
    connect(m_Timer, &QTimer::timeout, this, [this] { TimerTick(); });
}

TVmkDXPlayer::~TVmkDXPlayer()
{
    if (IsPlaying())
        Stop();
    m_Timer->stop();
    StopAutoCue();
    // Running samplings recognise their player by its pointer and generation: once this
    // object is gone none hands anything back.
    ++m_WaveGeneration;
    if (m_Stream) {
        // Returns once no callback of the stream can run any more.
        BASS_StreamFree(m_Stream);
        m_Stream = 0;
    }
}

TVmkAudioProgress *TVmkDXPlayer::AudioProgress() const
{
    return m_AudioProgress;
}

TVmkLevel *TVmkDXPlayer::LevelRight() const
{
    return m_LevelRight;
}

TVmkLevel *TVmkDXPlayer::LevelLeft() const
{
    return m_LevelLeft;
}

TDecodeThread *TVmkDXPlayer::CueSearch() const
{
    return m_CueSearch;
}

bool TVmkDXPlayer::TimerEnabled() const
{
    return m_Timer->isActive();
}

void TVmkDXPlayer::SetTimerEnabled(bool Enabled)
{
    if (Enabled) {
        if (!m_Timer->isActive())
            m_Timer->start();
    } else {
        m_Timer->stop();
    }
}

void TVmkDXPlayer::InitDevice()
{
    auto *owner = qobject_cast<QWidget *>(parent());
    if (!owner)
        throw std::runtime_error("El owner debe ser twincontrol");
    // A device initialised before stays usable: the result does not matter.
    BASS_Init(m_AudioDeviceIndex, 44100, 0, owner, nullptr);
    if (m_AudioDeviceIndex == -1) {
        // The library's default device, by its number.
        const DWORD current = BASS_GetDevice();
        m_AudioDeviceIndex = current == DWORD(-1) ? -1 : int(current);
    }
    m_InitializedDevice = m_AudioDeviceIndex;
}

void TVmkDXPlayer::Open(const QString &FileName)
{
    const QString previous = m_FileName;
    m_FileName = FileName;
    m_Error.clear();
    if (m_InitializedDevice == -1)
        InitDevice();
    SetCuePoint(0);
    if (m_Stream) {
        BASS_StreamFree(m_Stream);
        m_Stream = 0;
    }
    // Only a file counts as existing (a folder named like a recording does not), and the name
    // is taken by its bytes, whatever they are (see VmkFileNames.h).
    if (!FileName.isEmpty() && EsArchivo(FileName)) {
        if (FileName != previous) {
            if (m_AudioProgress)
                RunInMainThread([this] {
                    if (m_AudioProgress)
                        m_AudioProgress->WaveSamples()->Clear();
                });
            if (m_DecodeFileName) {
                SetAudioName(ExtractTitle(FileName));
                SetPerformerName(ExtractPerformer(FileName));
                SetAudioCode(ExtractCode(FileName));
            }
        }
        m_CueSync = 0;
        if (m_AudioDeviceIndex >= 0 && BASS_GetDevice() != DWORD(m_AudioDeviceIndex))
            BASS_SetDevice(DWORD(m_AudioDeviceIndex));
        const QByteArray path = NombreABytes(FileName);
        m_Stream = BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0);
        if (m_Stream) {
            BASS_ChannelSetSync(m_Stream, BASS_SYNC_SLIDE, 0, SlideSyncProc, this);
            BASS_ChannelSetSync(m_Stream, BASS_SYNC_END, 0, EndSyncProc, this);
            BASS_ChannelUpdate(m_Stream, 0);
            SetVolume(m_Volume);
            if (m_AutoCue)
                StartAutoCue();
            if (m_AutoGetWave)
                StartGetWave();
        } else {
            m_Error = QStringLiteral("Ocurrió un error al abrir el archivo \"") + FileName +
                      QStringLiteral("\" (") + BASSErrorToStr(BASS_ErrorGetCode()) +
                      QStringLiteral(")");
        }
    } else {
        m_Stream = 0;
        if (!FileName.isEmpty()) {
            m_Error = QStringLiteral("El archivo ") + FileName + QStringLiteral(" no existe");
        } else {
            m_Error = QStringLiteral("Se paso un nombre de archivo vacio al reproductor");
            SetCuePoint(0);
            SetIntroSecs(0);
            SetAudioName(QString());
            SetPerformerName(QString());
        }
    }
}

void TVmkDXPlayer::Play()
{
    SetTimerEnabled(true);
    m_CueReached = false;
    // A stream on another device than the chosen one (always so while the index is negative)
    // is opened again.
    if (m_Stream && BASS_ChannelGetDevice(m_Stream) != DWORD(m_AudioDeviceIndex))
        Open(m_FileName);
    if (!m_Stream)
        return;
    BASS_ChannelSetAttribute(m_Stream, BASS_ATTRIB_VOL, float(m_Volume) / 100.0f);
    if (BASS_ChannelIsActive(m_Stream) == BASS_ACTIVE_PAUSED) {
        BASS_ChannelPlay(m_Stream, FALSE);
    } else {
        BASS_ChannelFlags(m_Stream, m_Loop ? DWORD(BASS_SAMPLE_LOOP) : 0u, BASS_SAMPLE_LOOP);
        const bool started = BASS_ChannelPlay(m_Stream, FALSE) != FALSE;
        if (!started)
            RunInMainThread([this] { DoCueReached(); });
        RunInMainThread([this] { DoPlay(); });
    }
    CheckCueIn();
    RefreshProgress();
}

void TVmkDXPlayer::TogglePause()
{
    if (BASS_ChannelIsActive(m_Stream) == BASS_ACTIVE_PLAYING) {
        BASS_ChannelPause(m_Stream);
        SetTimerEnabled(false);
        RunInMainThread([this] { ResetLevels(); });
    } else {
        BASS_ChannelPlay(m_Stream, FALSE);
        SetTimerEnabled(true);
    }
}

void TVmkDXPlayer::Stop()
{
    if (BASS_ChannelIsSliding(m_Stream, BASS_ATTRIB_VOL))
        BASS_ChannelSlideAttribute(m_Stream, BASS_ATTRIB_VOL, float(m_Volume) / 100.0f, 0);
    SetTimerEnabled(false);
    BASS_ChannelStop(m_Stream);
    RunInMainThread([this] { DoStop(); });
}

void TVmkDXPlayer::Seek(double Secs)
{
    // Below the start, like beyond the end, there is nowhere to go.
    if (!m_Stream || !(Secs >= 0) || Secs > LengthSecs())
        return;
    BASS_ChannelSetPosition(m_Stream, BASS_ChannelSeconds2Bytes(m_Stream, Secs), BASS_POS_BYTE);
}

namespace
{

// The seconds of a byte count the library gave for the stream; 0 when the call failed.
double SecondsOf(HSTREAM Stream, QWORD Bytes)
{
    if (!Stream || Bytes == QWORD(-1))
        return 0;
    return std::max(0.0, BASS_ChannelBytes2Seconds(Stream, Bytes));
}

} // namespace

double TVmkDXPlayer::LengthSecs() const
{
    return m_Stream ? SecondsOf(m_Stream, BASS_ChannelGetLength(m_Stream, BASS_POS_BYTE)) : 0;
}

double TVmkDXPlayer::PositionSecs() const
{
    return m_Stream ? SecondsOf(m_Stream, BASS_ChannelGetPosition(m_Stream, BASS_POS_BYTE)) : 0;
}

bool TVmkDXPlayer::IsPlaying() const
{
    if (!m_Stream)
        return false;
    const DWORD state = BASS_ChannelIsActive(m_Stream);
    return state == BASS_ACTIVE_PLAYING || state == BASS_ACTIVE_STALLED;
}

void TVmkDXPlayer::SetCuePoint(double Secs)
{
    if (m_CueSync) {
        // Returns once the cue callback cannot run any more.
        BASS_ChannelRemoveSync(m_Stream, m_CueSync);
        m_CueSync = 0;
    }
    if (Secs > 0) {
        m_CuePoint = Secs;
        // A cue point larger than the length lands before the start: the library decides.
        m_CueSync = BASS_ChannelSetSync(m_Stream, BASS_SYNC_POS,
                                        BASS_ChannelSeconds2Bytes(m_Stream, LengthSecs() - Secs),
                                        CueSyncProc, this);
    } else {
        m_CuePoint = 0;
    }
    RefreshProgress();
}

void TVmkDXPlayer::SetIntroSecs(double Secs)
{
    m_IntroSecs = Secs;
    RefreshProgress();
}

void TVmkDXPlayer::CheckCueIn()
{
    if (m_CueInEnabled && PositionSecs() < m_CueInSecs)
        Seek(m_CueInSecs);
}

void TVmkDXPlayer::RefreshProgress()
{
    RunInMainThread([this] { UpdateProgressInfo(); });
}

void TVmkDXPlayer::UpdateProgressInfo()
{
    TVmkAudioProgress *progress = m_AudioProgress;
    if (!progress)
        return;
    progress->SetDuration(LengthSecs());
    progress->SetTitle(m_AudioName);
    progress->SetPerformer(m_PerformerName);
    progress->SetAuthor(m_AuthorName);
    progress->SetCode(m_AudioCode);
    progress->SetCue(m_CuePoint);
    progress->SetIntro(m_IntroSecs);
    progress->SetFadeTimeMS(m_FadeTimeMS);
}

void TVmkDXPlayer::TimerTick()
{
    DoProgress();
    if (TVmkAudioProgress *progress = m_AudioProgress) {
        try {
            progress->SetPosition(PositionSecs());
        } catch (...) {
        }
    }
    RunInMainThread([this] { UpdateLevels(); });
}

void TVmkDXPlayer::UpdateLevels()
{
    DWORD word = 0;
    if (m_Stream) {
        word = BASS_ChannelGetLevel(m_Stream);
        if (word == DWORD(-1))
            word = 0;
    }
    const int left = LevelToMeter(std::uint16_t(word & 0xFFFF));
    const int right = LevelToMeter(std::uint16_t(word >> 16));
    if (TVmkAudioProgress *progress = m_AudioProgress) {
        try {
            if (progress->ShowAudioLevel()) {
                progress->SetLeftLevel(left);
                progress->SetRightLevel(right);
            }
        } catch (...) {
        }
    }
    try {
        if (m_LevelRight)
            m_LevelRight->SetLevel(right);
        if (m_LevelLeft)
            m_LevelLeft->SetLevel(left);
    } catch (...) {
    }
}

void TVmkDXPlayer::ResetLevels()
{
    if (TVmkAudioProgress *progress = m_AudioProgress) {
        progress->SetLeftLevel(0);
        progress->SetRightLevel(0);
        // The bars show silence before this returns.
        progress->repaint();
    }
    if (m_LevelLeft)
        m_LevelLeft->SetLevel(0);
    if (m_LevelRight)
        m_LevelRight->SetLevel(0);
}

void TVmkDXPlayer::ClearProgress(bool Captions)
{
    TVmkAudioProgress *progress = m_AudioProgress;
    if (!progress)
        return;
    progress->SetLeftLevel(0);
    progress->SetRightLevel(0);
    const auto has = [this](TClearProgressItem item) {
        return (m_ClearProgressItems & ClearItem(item)) != 0;
    };
    if (has(cpPosition))
        progress->SetPosition(0);
    if (has(cpCue))
        progress->SetCue(0);
    if (has(cpIntro))
        progress->SetIntro(0);
    if (Captions) {
        if (has(cpTitle))
            progress->SetTitle(QString());
        if (has(cpPerformer))
            progress->SetPerformer(QString());
        if (has(cpCode))
            progress->SetCode(QString());
    }
}

// ---- Events -----------------------------------------------------------------------------------

void TVmkDXPlayer::DoPlay()
{
    if (OnPlay)
        OnPlay(this);
}

void TVmkDXPlayer::DoStop()
{
    if (m_AudioProgress)
        ClearProgress(true);
    if (OnStop)
        OnStop(this);
    ResetLevels();
    Seek(0);
}

void TVmkDXPlayer::DoProgress()
{
    if (OnProgress)
        OnProgress(this);
}

void TVmkDXPlayer::DoCueReached()
{
    // At most once between two Play calls.
    if (m_CueReached)
        return;
    m_CueReached = true;
    if (OnCueReached)
        OnCueReached(this);
}

void TVmkDXPlayer::DoCueFound()
{
    if (OnCueFound)
        OnCueFound(this);
}

void TVmkDXPlayer::DoSamplesFound(TIntegerList *AList)
{
    if (OnSamplesFound)
        OnSamplesFound(this, AList);
}

// ---- The library's callbacks -------------------------------------------------------------------

// Each runs on a library thread and only queues its work for the main thread, where the player
// lives: waiting there would hold up every other callback of the library, and a main thread
// freeing the stream waits for a callback in flight. A queued call dies with the player, and
// one for a stream that is no longer the player's does nothing.
void TVmkDXPlayer::EndSyncProc(HSYNC, DWORD Channel, DWORD, void *User)
{
    auto *player = static_cast<TVmkDXPlayer *>(User);
    QMetaObject::invokeMethod(
        player, [player, Channel] { player->EndReached(Channel); }, Qt::QueuedConnection);
}

void TVmkDXPlayer::SlideSyncProc(HSYNC, DWORD Channel, DWORD, void *User)
{
    auto *player = static_cast<TVmkDXPlayer *>(User);
    QMetaObject::invokeMethod(
        player, [player, Channel] { player->SlideEnded(Channel); }, Qt::QueuedConnection);
}

void TVmkDXPlayer::CueSyncProc(HSYNC, DWORD Channel, DWORD, void *User)
{
    auto *player = static_cast<TVmkDXPlayer *>(User);
    QMetaObject::invokeMethod(
        player, [player, Channel] { player->CuePassed(Channel); }, Qt::QueuedConnection);
}

void TVmkDXPlayer::EndReached(HSTREAM OnStream)
{
    if (OnStream != m_Stream)
        return;
    if (!m_Loop) {
        DoCueReached();
        Stop();
    } else if (m_CueInEnabled) {
        Seek(m_CueInSecs);
        Play();
    }
    // Looping without a cue-in: the library repeats the stream by itself.
}

void TVmkDXPlayer::SlideEnded(HSTREAM OnStream)
{
    if (OnStream == m_Stream && IsPlaying())
        Stop();
}

void TVmkDXPlayer::CuePassed(HSTREAM OnStream)
{
    if (OnStream == m_Stream && !m_Loop)
        DoCueReached();
}

// ---- Cue search and waveform ---------------------------------------------------------------

void TVmkDXPlayer::StopAutoCue()
{
    if (TDecodeThread *search = m_CueSearch) {
        // Its result is never used; it ends on its own and frees itself.
        search->Detener();
        m_CueSearch = nullptr;
    }
}

void TVmkDXPlayer::StartAutoCue()
{
    StopAutoCue();
    if (!EsArchivo(m_FileName))
        return;
    auto *search = new TDecodeThread;
    connect(search, &QThread::finished, search, &QObject::deleteLater);
    search->SetThreshold(m_CueLevel);
    search->SetPlayer(this);
    search->SetFileName(m_FileName);
    search->SetWindow(parent());
    m_CueSearch = search;
    search->start();
}

void TVmkDXPlayer::StartGetWave()
{
    auto *sampling = new TObtenerMuestrasThread(m_FileName, this, ++m_WaveGeneration);
    connect(sampling, &QThread::finished, sampling, &QObject::deleteLater);
    sampling->start();
}

void TVmkDXPlayer::SamplesReady(QObject *, TIntegerList *AList)
{
    if (m_AudioProgress)
        m_AudioProgress->SetWaveSamples(*AList);
    DoSamplesFound(AList);
}

void TVmkDXPlayer::WorkerFailed(const QString &Worker, int ErrorCode)
{
    Log(QStringLiteral("TVmkDXPlayer: no fue posible leer ") + Worker + QStringLiteral(" de \"") +
        NombreVisible(m_FileName) + QStringLiteral("\" (") + BASSErrorToStr(ErrorCode) +
        QStringLiteral(")"));
}

// ---- Property writers ---------------------------------------------------------------------------

void TVmkDXPlayer::SetAudioCode(const QString &Value)
{
    m_AudioCode = Value;
    RefreshProgress();
}

void TVmkDXPlayer::SetAudioDeviceIndex(int Value)
{
    if (Value == m_AudioDeviceIndex)
        return;
    m_AudioDeviceIndex = Value;
    InitDevice();
}

void TVmkDXPlayer::SetAudioName(const QString &Value)
{
    m_AudioName = Value;
    RefreshProgress();
}

void TVmkDXPlayer::SetPerformerName(const QString &Value)
{
    m_PerformerName = Value;
    RefreshProgress();
}

void TVmkDXPlayer::SetAuthorName(const QString &Value)
{
    m_AuthorName = Value;
    RefreshProgress();
}

void TVmkDXPlayer::SetAudioProgress(TVmkAudioProgress *Value)
{
    if (Value == m_AudioProgress)
        return;
    TVmkAudioProgress *old = m_AudioProgress;
    m_AudioProgress = Value;
    // Each side unlinks its old partner only while that partner still points back, so the
    // two writers meet in the middle whichever is called.
    if (old && old->Player() == this)
        old->SetPlayer(nullptr);
    if (Value && Value->Player() != this)
        Value->SetPlayer(this);
    if (IsPlaying())
        RefreshProgress();
}

void TVmkDXPlayer::SetAutoCue(bool Value)
{
    m_AutoCue = Value;
    if (!Value)
        StopAutoCue();
    else if (m_Stream)
        StartAutoCue();
}

void TVmkDXPlayer::SetVolume(int Value)
{
    m_Volume = std::clamp(Value, 0, 100);
    if (m_Stream)
        BASS_ChannelSetAttribute(m_Stream, BASS_ATTRIB_VOL, float(m_Volume) / 100.0f);
}

void TVmkDXPlayer::SetLoop(bool Value)
{
    m_Loop = Value;
    if (IsPlaying())
        BASS_ChannelFlags(m_Stream, Value ? DWORD(BASS_SAMPLE_LOOP) : 0u, BASS_SAMPLE_LOOP);
}

void TVmkDXPlayer::SetLevelMeter(QPointer<TVmkLevel> &Link, TVmkLevel *Value)
{
    Link = Value;
    if (Value)
        Value->SetLevel(Value->MinValue());
    RunInMainThread([this] { UpdateLevels(); });
}

void TVmkDXPlayer::SetLevelRight(TVmkLevel *Value)
{
    SetLevelMeter(m_LevelRight, Value);
}

void TVmkDXPlayer::SetLevelLeft(TVmkLevel *Value)
{
    SetLevelMeter(m_LevelLeft, Value);
}

void TVmkDXPlayer::SetFadeTimeMS(int Value)
{
    m_FadeTimeMS = Value < 1 ? 0 : Value;
    RefreshProgress();
}

void TVmkDXPlayer::SetCueInSecs(double Value)
{
    m_CueInSecs = Value < 0 ? 0 : Value;
    CheckCueIn();
}

void TVmkDXPlayer::SetCueInEnabled(bool Value)
{
    m_CueInEnabled = Value;
    CheckCueIn();
}
