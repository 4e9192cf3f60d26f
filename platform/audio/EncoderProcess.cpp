// External encoder child process: spawn without a shell, WAVE on stdin through
// a bounded queue and a writer thread, reaping by a watcher thread.
#include "EncoderProcess.h"

#include "AudioLayer.h"
#include "AudioLayerInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

constexpr size_t kStderrTailBytes = 4096;
constexpr int kPollMs = 200;

bool isExecutableFile(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}


// Moves a descriptor above the standard ones (a parent started with a closed
// stdin would otherwise hand out 0..2 and the child's dup2 would be a no-op
// that keeps close-on-exec set). The result is close-on-exec.
int aboveStdio(int fd)
{
    if (fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void putLE16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void putLE32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

void putTag(std::vector<uint8_t> &v, const char *tag)
{
    v.insert(v.end(), tag, tag + 4);
}

// Our threads must never take a process signal meant for the program (and a
// write to a dead encoder's pipe must give EPIPE, not kill us), so they start
// with every signal blocked.
class AllSignalsBlocked {
public:
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_old);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

} // namespace

std::vector<std::string> EncoderProcess::splitCommandLine(const std::string &cmdline)
{
    std::vector<std::string> args;
    std::string cur;
    bool inToken = false;
    bool inQuotes = false;
    for (char c : cmdline) {
        if (c == '"') {
            inQuotes = !inQuotes;
            inToken = true; // "" is an (empty) argument of its own
        } else if (!inQuotes && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inToken)
                args.push_back(std::move(cur));
            cur.clear();
            inToken = false;
        } else {
            cur += c;
            inToken = true;
        }
    }
    if (inToken)
        args.push_back(std::move(cur));
    return args;
}

std::string EncoderProcess::findProgram(const std::string &name)
{
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : std::string();

    std::string dir = audiolayer::executableDir();
    if (!dir.empty() && isExecutableFile(dir + "/" + name))
        return dir + "/" + name;

    const char *env = ::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    size_t begin = 0;
    for (;;) {
        size_t end = path.find(':', begin);
        std::string entry =
            path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty PATH entry means the current folder.
        std::string candidate = (entry.empty() ? std::string(".") : entry) + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return {};
}

std::vector<uint8_t> EncoderProcess::waveHeader(int sampleRate, int channels, int bitsPerSample)
{
    const uint16_t blockAlign = uint16_t(channels * bitsPerSample / 8);
    std::vector<uint8_t> h;
    h.reserve(44);
    putTag(h, "RIFF");
    putLE32(h, 0xFFFFFFFFu); // unknown length: the stream ends when the pipe closes
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    putLE32(h, 16);
    putLE16(h, bitsPerSample == 32 ? 3 : 1); // IEEE float or integer PCM
    putLE16(h, uint16_t(channels));
    putLE32(h, uint32_t(sampleRate));
    putLE32(h, uint32_t(sampleRate) * blockAlign);
    putLE16(h, blockAlign);
    putLE16(h, uint16_t(bitsPerSample));
    putTag(h, "data");
    putLE32(h, 0xFFFFFFFFu);
    return h;
}

std::unique_ptr<EncoderProcess> EncoderProcess::start(const std::string &cmdline, int sampleRate,
                                                      int channels, int bitsPerSample,
                                                      int &bassError,
                                                      std::function<void()> onDied)
{
    if (sampleRate <= 0 || channels < 1 || channels > 8 ||
        (bitsPerSample != 16 && bitsPerSample != 32)) {
        bassError = BASS_ERROR_ILLPARAM;
        return nullptr;
    }
    std::vector<std::string> args = splitCommandLine(cmdline);
    if (args.empty()) {
        bassError = BASS_ERROR_ILLPARAM;
        return nullptr;
    }
    std::string program = findProgram(args[0]);
    if (program.empty()) {
        bassError = BASS_ERROR_FILEOPEN;
        return nullptr;
    }

    int inPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        closeFd(inPipe[0]);
        closeFd(inPipe[1]);
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }
    for (int *fd : {&inPipe[0], &inPipe[1], &errPipe[0], &errPipe[1]})
        *fd = aboveStdio(*fd);
    auto closeAll = [&] {
        for (int *fd : {&inPipe[0], &inPipe[1], &errPipe[0], &errPipe[1]})
            closeFd(*fd);
    };
    if (inPipe[0] < 0 || inPipe[1] < 0 || errPipe[0] < 0 || errPipe[1] < 0) {
        closeAll();
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Nothing else of ours may leak into the program: another encoder's input
    // pipe held open here would keep that encoder from ever seeing its end.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own: a Ctrl+C meant for the recorder must not cut the file short; the
    // program sees its input end when we go and finishes the file.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec here, synchronously, as the spawn's result.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeFd(inPipe[0]);
    closeFd(errPipe[1]);
    if (rc != 0) {
        closeAll();
        bassError = BASS_ERROR_FILEOPEN;
        return nullptr;
    }

    std::unique_ptr<EncoderProcess> p(new EncoderProcess);
    p->m_pid = pid;
    p->m_stdinFd = inPipe[1];
    p->m_stderrFd = errPipe[0];
    p->m_onDied = std::move(onDied);
    // The writer polls, so that a program which stops reading (or a grandchild
    // that keeps the pipe open) can never wedge it for good.
    ::fcntl(p->m_stdinFd, F_SETFL, ::fcntl(p->m_stdinFd, F_GETFL) | O_NONBLOCK);
    p->m_queueLimit = size_t(sampleRate) * size_t(channels) * size_t(bitsPerSample / 8) *
                      size_t(kQueueSeconds);
    std::vector<uint8_t> header = waveHeader(sampleRate, channels, bitsPerSample);
    p->m_queued = header.size();
    p->m_queue.push_back(std::move(header));

    try {
        AllSignalsBlocked blocked;
        p->m_watcher = std::thread(&EncoderProcess::watcherLoop, p.get());
        p->m_writer = std::thread(&EncoderProcess::writerLoop, p.get());
    } catch (const std::system_error &) {
        ::kill(pid, SIGKILL);
        if (p->m_watcher.joinable()) {
            p->m_watcher.join(); // reaps the child
        } else {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            closeFd(p->m_stderrFd);
        }
        closeFd(p->m_stdinFd);
        p->m_pid = -1;
        bassError = BASS_ERROR_MEM;
        return nullptr;
    }
    bassError = BASS_OK;
    return p;
}

EncoderProcess::~EncoderProcess()
{
    closeInput();
    if (!waitExit(kDestroyWaitMs))
        kill();
    if (m_watcher.joinable()) {
        // The last owner may let go inside onDied, on the watcher thread itself; the watcher
        // touches nothing of ours after the callback, so it is left to end on its own.
        if (m_watcher.get_id() == std::this_thread::get_id())
            m_watcher.detach();
        else
            m_watcher.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pipeBroken = true; // the program is gone: abandon whatever is left
    }
    m_queueCond.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    closeFd(m_stdinFd);
}

bool EncoderProcess::write(const void *pcm, size_t bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_exited || m_pipeBroken || m_inputClosed)
        return false;
    if (bytes == 0)
        return true;
    if (m_queued + bytes > m_queueLimit) {
        m_dropped += bytes;
        if (!m_dropping) {
            m_dropping = true;
            m_dropReport = true;
            lock.unlock();
            m_queueCond.notify_one(); // the writer reports it; we must not touch stderr here
        }
        return false;
    }
    m_dropping = false;
    const uint8_t *p = static_cast<const uint8_t *>(pcm);
    m_queue.emplace_back(p, p + bytes);
    m_queued += bytes;
    lock.unlock();
    m_queueCond.notify_one();
    return true;
}

void EncoderProcess::closeInput()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inputClosed = true;
    }
    m_queueCond.notify_all();
}

void EncoderProcess::kill()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only while the child is unreaped: its pid cannot have been reused yet.
    if (!m_exited && m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

bool EncoderProcess::hasExited() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exited;
}

bool EncoderProcess::waitExit(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs < 0) {
        m_exitCond.wait(lock, [this] { return m_exited; });
        return true;
    }
    return m_exitCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return m_exited; });
}

bool EncoderProcess::diedEarly() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_diedEarly;
}

int EncoderProcess::exitStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitStatus;
}

std::string EncoderProcess::stderrTail() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stderrTail;
}

void EncoderProcess::setOnDied(std::function<void()> cb)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_diedEarly && !m_diedNotified && cb) {
        m_diedNotified = true;
        lock.unlock();
        cb();
        return;
    }
    m_onDied = std::move(cb);
}

// Runs on the encoder's writer thread: feeds the pipe, closes it at the end.
void EncoderProcess::writerLoop()
{
    const int fd = m_stdinFd;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queueCond.wait(lock, [this] {
            return !m_queue.empty() || m_inputClosed || m_pipeBroken || m_dropReport;
        });
        if (m_dropReport) {
            // Reported once per run of drops, from here: stderr may be a pipe.
            m_dropReport = false;
            lock.unlock();
            std::fprintf(stderr, "encoder %d: input queue full (%d s), dropping audio\n",
                         int(m_pid), kQueueSeconds);
            lock.lock();
        }
        if (m_pipeBroken)
            break;
        if (m_queue.empty()) {
            if (m_inputClosed)
                break;
            continue;
        }
        std::vector<uint8_t> chunk = std::move(m_queue.front());
        m_queue.pop_front();
        m_queued -= chunk.size();
        lock.unlock();

        size_t off = 0;
        bool broken = false;
        while (off < chunk.size()) {
            ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
            if (n > 0) {
                off += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, kPollMs);
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_pipeBroken || m_exited) {
                    broken = true;
                    break;
                }
                continue;
            }
            broken = true; // EPIPE: the program closed its input or died
            break;
        }

        lock.lock();
        if (broken) {
            m_pipeBroken = true;
            m_queue.clear();
            m_queued = 0;
            break;
        }
    }
    lock.unlock();
    // Closing stdin tells the program its input has ended.
    ::close(fd);
    lock.lock();
    m_stdinFd = -1;
}

// Runs on the encoder's watcher thread: drains stderr, reaps the child.
void EncoderProcess::watcherLoop()
{
    int status = 0;
    bool reaped = false;
    bool collected = false;
    char buf[1024];
    bool eof = false;
    while (!reaped) {
        if (!eof) {
            pollfd pfd{m_stderrFd, POLLIN, 0};
            int pr = ::poll(&pfd, 1, kPollMs);
            if (pr > 0) {
                ssize_t n = ::read(m_stderrFd, buf, sizeof(buf));
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_stderrTail.append(buf, size_t(n));
                    if (m_stderrTail.size() > kStderrTailBytes)
                        m_stderrTail.erase(0, m_stderrTail.size() - kStderrTailBytes);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    eof = true;
                }
            }
        }
        // A program's end is normally seen as stderr's end; the timed check
        // covers one that leaves stderr open in a process of its own.
        pid_t r = ::waitpid(m_pid, &status, eof ? 0 : WNOHANG);
        if (r == m_pid) {
            reaped = collected = true;
        } else if (r < 0 && errno != EINTR) {
            reaped = true; // ECHILD: someone reaps children for us; status unknown
        }
    }
    closeFd(m_stderrFd);

    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exited = true;
        if (!collected)
            m_exitStatus = -1;
        else if (WIFEXITED(status))
            m_exitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            m_exitStatus = 128 + WTERMSIG(status);
        m_diedEarly = !m_inputClosed;
        m_pipeBroken = true;
        if (m_diedEarly && m_onDied && !m_diedNotified) {
            m_diedNotified = true;
            cb = m_onDied;
        }
    }
    m_exitCond.notify_all();
    m_queueCond.notify_all();
    if (cb)
        cb(); // may destroy this object (see the destructor): nothing of ours after it
}
