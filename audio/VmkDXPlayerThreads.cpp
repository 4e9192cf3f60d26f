// The player's cue search and waveform sampling on worker threads.
#include "VmkDXPlayerThreads.h"

#include "VmkDXPlayer.h"
#include "VmkFileNames.h"
#include "VmkMainThread.h"
#include "vmkDebugUtils.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace
{

// The jobs whose bodies have not ended yet, so that the program's end can stop them. An entry
// is removed by its own body before the thread finishes, and a thread object is deleted only
// after it has finished, so every pointer in the set is alive while g_jobsMutex is held.
std::mutex g_jobsMutex; // guards g_jobs
std::condition_variable g_jobsDone;
std::set<QThread *> &jobs()
{
    static auto *s = new std::set<QThread *>;
    return *s;
}

template <class Job> void RegisterJob(Job *job)
{
    std::lock_guard<std::mutex> g(g_jobsMutex);
    jobs().insert(job);
}

void UnregisterJob(QThread *job)
{
    {
        std::lock_guard<std::mutex> g(g_jobsMutex);
        jobs().erase(job);
    }
    g_jobsDone.notify_all();
}

// A decoding stream of the file, mono 16-bit, with the extra flags given.
HSTREAM OpenDecoding(const QString &FileName, DWORD Flags)
{
    const QByteArray path = NombreABytes(FileName);
    return BASS_StreamCreateFile(FALSE, path.constData(), 0, 0,
                                 BASS_SAMPLE_MONO | BASS_STREAM_DECODE | Flags);
}

} // namespace

// ---- Cue search ----------------------------------------------------------------------------

namespace
{

// Reads `bytes` from the decoding stream's position into dst; returns what was read.
int64_t LeeBloques(HSTREAM Stream, int16_t *dst, int64_t bytes)
{
    int64_t got = 0;
    while (got < bytes) {
        const DWORD r =
            BASS_ChannelGetData(Stream, reinterpret_cast<char *>(dst) + got, DWORD(bytes - got));
        if (r == DWORD(-1) || r == 0)
            break;
        got += r;
    }
    return got;
}

// The most blocks read in one go: a file that is quiet for a long stretch before its end is
// read forward in runs of blocks rather than sought one block at a time.
constexpr int kCueMaxRun = 32;

} // namespace

bool BuscaCue(HSTREAM Stream, int Threshold, const std::atomic<bool> &Stop, double &Result)
{
    // The byte length is held in 32 bits: decoded lengths of 2^31 bytes (6 h 45 min of 44.1
    // kHz mono) and more are beyond what the search covers.
    const QWORD length = BASS_ChannelGetLength(Stream, BASS_POS_BYTE);
    const auto L = static_cast<int32_t>(static_cast<uint32_t>(length & 0xFFFFFFFFu));
    constexpr int kBlockSamples = kCueBlockBytes / 2;
    std::vector<int16_t> buffer(kBlockSamples);
    std::vector<int16_t> run;
    int32_t b = 1;
    int blocks = 1; // blocks of the next read, doubling while nothing loud turns up
    double T = 0;
    bool found = false;
    bool positioned = true;
    // The sample after the last loud one among the n samples of `block`, or 0.
    const auto lastLoud = [&](const int16_t *block, int n) {
        for (int k = n; k >= 1; --k) {
            if (std::abs(int32_t(block[size_t(k - 1)])) >= Threshold)
                return k;
        }
        return 0;
    };
    while (!found && positioned) {
        if (Stop.load())
            return false;
        const int64_t first = int64_t(L) - int64_t(b + blocks - 1) * kCueBlockBytes;
        if (blocks > 1 && first >= kCueBlockBytes &&
            BASS_ChannelSetPosition(Stream, QWORD(first), BASS_POS_BYTE)) {
            // Blocks b .. b + blocks - 1 (counted from the end) in one read, scanned from the
            // last; each block is what a read from its own start would give. A whole block is
            // left before the run, so the file's first blocks are still read one by one.
            run.resize(size_t(blocks) * kBlockSamples);
            const int64_t got = LeeBloques(Stream, run.data(), int64_t(blocks) * kCueBlockBytes);
            for (int j = 0; j < blocks && !found; ++j) {
                if (Stop.load())
                    return false;
                const int64_t offset = int64_t(blocks - 1 - j) * kCueBlockBytes;
                const int n = int(std::clamp<int64_t>(got - offset, 0, kCueBlockBytes) / 2);
                const int k = lastLoud(run.data() + offset / 2, n);
                T = BASS_ChannelBytes2Seconds(Stream, QWORD(first + offset));
                if (k > 0) {
                    // Just after the sample: a block is taken as one second.
                    T += double(k) / double(n);
                    found = true;
                }
                ++b;
            }
            blocks = std::min(blocks * 2, kCueMaxRun);
            continue;
        }
        // One block; before the start of the file the position is negative and the library
        // refuses it: the loop then reads once more from where the last read ended, and stops.
        blocks = first < kCueBlockBytes ? 1 : std::min(blocks * 2, kCueMaxRun);
        const auto start = static_cast<int32_t>(int64_t(L) - int64_t(b) * kCueBlockBytes);
        positioned = BASS_ChannelSetPosition(Stream, QWORD(int64_t(start)), BASS_POS_BYTE) != FALSE;
        T = BASS_ChannelBytes2Seconds(Stream, BASS_ChannelGetPosition(Stream, BASS_POS_BYTE));
        const auto got =
            static_cast<int32_t>(BASS_ChannelGetData(Stream, buffer.data(), DWORD(kCueBlockBytes)));
        const int n = got < 0 ? 0 : got / 2;
        const int k = lastLoud(buffer.data(), n);
        if (k > 0) {
            T += double(k) / double(n);
            found = true;
        }
        ++b;
    }
    // Without a stream both conversions fail alike (-1) and the result is 0: no cue point.
    Result = BASS_ChannelBytes2Seconds(Stream, QWORD(int64_t(L))) - T;
    return true;
}

TDecodeThread::TDecodeThread()
{
    RegisterJob(this);
}

TDecodeThread::~TDecodeThread()
{
    UnregisterJob(this);
}

void TDecodeThread::Detener()
{
    m_Stop = true;
    requestInterruption();
}

// Runs on the worker thread.
void TDecodeThread::run()
{
    // The no-sound device, for this thread only; initialised before (by a deck, another
    // search) it stays as it is.
    BASS_Init(0, 44100, BASS_SAMPLE_MONO, m_Window, nullptr);
    BASS_SetDevice(0);
    const HSTREAM stream = OpenDecoding(m_FileName, BASS_STREAM_PRESCAN);
    m_ErrorCode = stream ? BASS_OK : BASS_ErrorGetCode();
    const bool done = BuscaCue(stream, m_Threshold, m_Stop, m_Result);
    if (stream)
        BASS_StreamFree(stream);
    if (done && !m_Stop.load())
        RunInMainThread([this] { CueFound(); });
    UnregisterJob(this);
}

// Main thread.
void TDecodeThread::CueFound()
{
    TVmkDXPlayer *player = m_Player.data();
    if (!player || player->CueSearch() != this || m_Stop.load())
        return;
    // The search has ended: the player lets go of it first, so that a handler may start the
    // next one.
    player->m_CueSearch = nullptr;
    if (m_ErrorCode != BASS_OK)
        player->WorkerFailed(QStringLiteral("la búsqueda del cue"), m_ErrorCode);
    player->SetCuePoint(m_Result);
    player->DoCueFound();
}

// ---- Waveform sampling -----------------------------------------------------------------------

bool ObtenerMuestras(const QString &FileName, TIntegerList &List, int *ErrorCode,
                     const std::atomic<bool> *Stop)
{
    int error = BASS_OK;
    bool ok = false;
    List.Clear();
    const HSTREAM stream = OpenDecoding(FileName, 0);
    if (!stream) {
        error = BASS_ErrorGetCode();
    } else {
        try {
            const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
            const QWORD block = length == QWORD(-1) ? 0 : length / 2000;
            if (length == QWORD(-1))
                error = BASS_ErrorGetCode();
            if (block > 0 && block <= 0x0FFFFFFF) {
                // One block in memory, held as whole samples (a block may be an odd count of
                // bytes; the library then delivers whole samples only).
                std::vector<int16_t> buffer(size_t(block / 2 + 1));
                ok = true;
                while (BASS_ChannelGetPosition(stream, BASS_POS_BYTE) < length) {
                    if (Stop && Stop->load()) {
                        ok = false;
                        break;
                    }
                    const auto got = static_cast<int32_t>(
                        BASS_ChannelGetData(stream, buffer.data(), DWORD(block)));
                    if (got < 1) {
                        error = BASS_ErrorGetCode();
                        // The length is the container's estimate (an MP3 without its
                        // encoder's tag counts the padding): the end may come before it.
                        if (error == BASS_ERROR_ENDED && List.Count() > 0)
                            break;
                        ok = false;
                        break;
                    }
                    // Only every other sample is looked at, and only positive peaks count.
                    int32_t peak = 0;
                    const int n = got / 2;
                    for (int i = 0; i < n; i += 2)
                        peak = std::max<int32_t>(peak, buffer[size_t(i)]);
                    List.Add(peak);
                }
            }
        } catch (...) {
            error = BASS_ErrorGetCode();
            if (error == BASS_OK)
                error = BASS_ERROR_MEM;
            ok = false;
        }
        BASS_StreamFree(stream);
    }
    if (ErrorCode)
        *ErrorCode = ok ? BASS_OK : error;
    return ok;
}

TObtenerMuestrasThread::TObtenerMuestrasThread(const QString &FileName, TVmkDXPlayer *Player,
                                               quint64 Generation)
    : m_FileName(FileName), m_Player(Player), m_Generation(Generation)
{
    RegisterJob(this);
}

TObtenerMuestrasThread::~TObtenerMuestrasThread()
{
    UnregisterJob(this);
}

void TObtenerMuestrasThread::Detener()
{
    m_Stop = true;
    requestInterruption();
}

bool TObtenerMuestrasThread::Vigente() const
{
    TVmkDXPlayer *player = m_Player.data();
    return player && player->WaveGeneration() == m_Generation && !m_Stop.load();
}

// Runs on the worker thread.
void TObtenerMuestrasThread::run()
{
    TIntegerList lista;
    int error = BASS_OK;
    if (ObtenerMuestras(m_FileName, lista, &error, &m_Stop)) {
        m_Lista = &lista;
        RunInMainThread([this] { EntregaMuestras(); });
        m_Lista = nullptr;
    } else if (!m_Stop.load()) {
        Log(QStringLiteral("VmkdxPlayer.TObtenerMuestrasThread.Execute: BASS_StreamCreateFile = ") +
                QString::number(error),
            -1, true, true);
        // A file too short to sample is no error to report.
        if (error != BASS_OK) {
            RunInMainThread([this, error] {
                if (Vigente())
                    m_Player->WorkerFailed(QStringLiteral("la forma de onda"), error);
            });
        }
    }
    UnregisterJob(this);
}

// Main thread.
void TObtenerMuestrasThread::EntregaMuestras()
{
    if (m_Lista && Vigente())
        m_Player->SamplesReady(this, m_Lista);
}

// ---- Program end
// ---------------------------------------------------------------------------------

void DetenTrabajosReproductor(int TimeoutMs)
{
    std::unique_lock<std::mutex> lk(g_jobsMutex);
    for (QThread *job : jobs()) {
        if (auto *search = qobject_cast<TDecodeThread *>(job))
            search->Detener();
        else if (auto *sampling = qobject_cast<TObtenerMuestrasThread *>(job))
            sampling->Detener();
    }
    g_jobsDone.wait_for(lk, std::chrono::milliseconds(TimeoutMs), [] { return jobs().empty(); });
}
