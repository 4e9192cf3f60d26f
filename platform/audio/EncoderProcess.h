// An external encoder program run as a child process: it is given a WAVE
// stream (header, then PCM) on its standard input and writes its own file.
//
// The caller (a recording or decoding thread) hands PCM to write(), which only
// copies it into the encoder's queue of fixed blocks (taken from a free list,
// not allocated per write). One I/O thread serves every encoder of the
// process: it feeds the non-blocking input pipes, drains the programs' stderr
// and reaps each child through a pidfd (by its pid, never "any child", so other
// code of the process may run children of its own). A slow or stuck program
// never stalls the audio, and no encoder waits for another.
//
// No shell is involved: the command line is split into arguments here and the
// program is looked up beside the running executable, then on PATH.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct EncoderState;

class EncoderProcess
{
public:
    // Starts the program of `cmdline` and queues the WAVE header for
    // `sampleRate`, `channels` and `bitsPerSample` (16: signed PCM, 32: IEEE
    // float). On failure returns null, sets `bassError` (BASS_ERROR_FILEOPEN
    // when the program cannot be found or started, BASS_ERROR_ILLPARAM for an
    // empty command line or an unsupported format, BASS_ERROR_MEM when the
    // pipes or the I/O thread cannot be made) and leaves nothing running.
    // `onDied`, when given, is called (from the I/O thread) if the program
    // exits before closeInput(); passing it here rather than through
    // setOnDied() means an exit right after the start cannot be missed.
    static std::unique_ptr<EncoderProcess> start(const std::string &cmdline, int sampleRate,
                                                 int channels, int bitsPerSample, int &bassError,
                                                 std::function<void()> onDied = {});

    // Closes the input, waits up to kDestroyWaitMs for the program to finish
    // its file, then kills it. Never leaves a zombie.
    ~EncoderProcess();

    EncoderProcess(const EncoderProcess &) = delete;
    EncoderProcess &operator=(const EncoderProcess &) = delete;

    // Runs on the caller's audio thread; never blocks on the pipe. Queues the
    // bytes for the program. Returns false once the program has died, after
    // closeInput(), or when the queue is full (then the block is dropped and
    // counted in droppedBytes(); a line goes to stderr at the start of each run
    // of drops). Blocks should hold whole sample frames.
    bool write(const void *pcm, size_t bytes);

    // Lets the I/O thread flush what is queued, then close the program's standard
    // input so that it finishes its file. Returns at once.
    void closeInput();

    // Kills the program at once (SIGKILL); the file is left as it stands.
    void kill();

    bool hasExited() const;
    // Waits up to timeoutMs (negative: no limit) for the program to exit.
    bool waitExit(int timeoutMs);
    // True when the program exited before closeInput() was called.
    bool diedEarly() const;
    // Exit code when it exited normally, 128 + the signal number when a signal
    // ended it, -1 while it runs or when its status could not be collected.
    int exitStatus() const;
    pid_t pid() const { return m_pid; }

    // Bytes refused because the queue was full, since the start.
    uint64_t droppedBytes() const;
    // Bytes of the stream (the header included) that the program read: exact once its input
    // pipe is closed (at the end of the input, or at its death, which is seen, and the early
    // exit reported, after that); until then what went into the pipe.
    uint64_t takenBytes() const;
    // Bytes of the stream the program has read for certain: takenBytes() once that is exact,
    // until then what went into the pipe less what the pipe can hold.
    uint64_t surelyTakenBytes() const;
    // The last few kilobytes the program wrote to stderr (diagnostics).
    std::string stderrTail() const;

    // Replaces the early-exit callback. If the program has already died early
    // and no callback was called for it, `cb` is called at once on this thread.
    void setOnDied(std::function<void()> cb);

    // Splits a command line into arguments: blanks separate, a double-quoted
    // part belongs to one argument and loses its quotes.
    static std::vector<std::string> splitCommandLine(const std::string &cmdline);
    // Full path of the program `name`: as given when it holds a '/', else
    // beside the running executable, else on PATH. Empty when not found.
    static std::string findProgram(const std::string &name);
    // The 44-byte header that opens the stream; its lengths say "as long as
    // it takes" since the stream's length is not known in advance.
    static std::vector<uint8_t> waveHeader(int sampleRate, int channels, int bitsPerSample);

    static constexpr int kQueueSeconds = 30;    // audio the queue may hold
    static constexpr int kDestroyWaitMs = 5000; // grace for finishing a file

private:
    EncoderProcess() = default;

    // What the I/O thread shares with this handle; it outlives the handle
    // until the I/O thread is done with the program's pipes.
    std::shared_ptr<EncoderState> m_state;
    pid_t m_pid = -1;
};
