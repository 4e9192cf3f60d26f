// External encoder child process: spawn without a shell, WAVE on stdin through
// a bounded queue of fixed blocks; one I/O thread for every encoder feeds the
// pipes, drains stderr and reaps the children.
#include "EncoderProcess.h"

#include "AudioLayer.h"
#include "AudioLayerInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

extern char **environ;

namespace {

constexpr size_t kStderrTailBytes = 4096;
// The I/O thread's round: it hands each encoder's queue to its pipe (a pipe
// holds about 0.37 s of 44.1 kHz stereo; a fuller one is fed as it drains).
// While a child has no pidfd (an old kernel), rounds come faster and look for
// its exit, so that a death is still seen within a twentieth of a second.
constexpr int kRoundMs = 100;
constexpr int kExitPollMs = 50;
// A queue block holds at least this much audio (and at least kMinBlockBytes).
constexpr int kBlockMs = 100;
constexpr size_t kMinBlockBytes = 16384;
// Free blocks the I/O thread keeps ready for write(), and how many it keeps at
// most once the queue has shrunk again.
constexpr size_t kReserveBlocks = 2;
constexpr size_t kKeepFreeBlocks = 4;
// Reads of stderr in one go, so that a chatty program cannot hold the thread.
constexpr int kStderrReadsPerTurn = 16;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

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

// ---- What an encoder shares with the I/O thread ------------------------------

namespace {

struct Block {
    Block *next = nullptr;
    size_t used = 0; // bytes filled; the bytes follow the header
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

Block *newBlock(size_t bytes)
{
    void *mem = ::operator new(sizeof(Block) + bytes, std::nothrow);
    return mem ? new (mem) Block : nullptr;
}

void deleteBlocks(Block *b)
{
    while (b) {
        Block *next = b->next;
        b->~Block();
        ::operator delete(b);
        b = next;
    }
}

} // namespace

struct EncoderState {
    enum Tag { kInput, kErrors, kExit };
    // What an epoll event points to: the encoder and which of its descriptors.
    struct Watch {
        EncoderState *state;
        Tag tag;
    };

    EncoderState() = default;
    EncoderState(const EncoderState &) = delete;
    EncoderState &operator=(const EncoderState &) = delete;
    ~EncoderState()
    {
        deleteBlocks(head);
        deleteBlocks(spare);
        closeFd(stdinFd);
        closeFd(stderrFd);
        closeFd(pidFd);
    }

    pid_t pid = -1;
    size_t queueLimit = 0;
    size_t blockBytes = 0;

    mutable std::mutex m; // guards everything below up to the I/O thread's own fields
    std::condition_variable exitCond;
    // The queue, oldest block first: write() fills the tail, the I/O thread
    // writes out the head from headOff on. Blocks written out go to `spare`.
    Block *head = nullptr;
    Block *tail = nullptr;
    size_t headOff = 0;
    size_t queued = 0;
    Block *spare = nullptr;
    size_t spareCount = 0;
    int pidFd = -1;           // closed under m, as kill() signals through it
    bool inputClosed = false; // closeInput() called
    bool pipeBroken = false;  // the program stopped reading for good
    bool exited = false;
    bool diedEarly = false;
    bool diedNotified = false;
    uint64_t written = 0; // bytes written into the pipe
    uint64_t taken = 0;   // of which the program read, once the pipe is closed
    uint64_t pipeBytes = 65536; // what the input pipe holds at most
    bool takenKnown = false;
    bool dropping = false;   // in a run of dropped blocks
    bool dropReport = false; // the I/O thread owes stderr a line about it
    int exitStatus = -1;
    std::string stderrTail;
    std::function<void()> onDied;
    std::atomic<uint64_t> dropped{0};

    // The I/O thread's own once the encoder is handed to it.
    int stdinFd = -1;
    int stderrFd = -1;
    bool outputWatched = false; // stdin is in the epoll set, waiting for room
    bool pollExit = false;      // no pidfd: the round looks for the exit
    Watch inputWatch{this, kInput};
    Watch errorsWatch{this, kErrors};
    Watch exitWatch{this, kExit};

    // Appends to the queue (caller holds m); all or, when no block can be had,
    // nothing (false).
    bool appendLocked(const uint8_t *p, size_t bytes)
    {
        // The blocks past the tail's room come from the free list; only when
        // a backlog has used up the reserve are new ones made here.
        const size_t room = tail ? blockBytes - tail->used : 0;
        const size_t blocks = bytes > room ? (bytes - room + blockBytes - 1) / blockBytes : 0;
        while (spareCount < blocks) {
            Block *b = newBlock(blockBytes);
            if (!b)
                return false;
            b->next = spare;
            spare = b;
            ++spareCount;
        }
        while (bytes > 0) {
            if (!tail || tail->used == blockBytes) {
                Block *b = spare;
                spare = b->next;
                --spareCount;
                b->next = nullptr;
                b->used = 0;
                (tail ? tail->next : head) = b;
                tail = b;
            }
            const size_t n = std::min(bytes, blockBytes - tail->used);
            std::memcpy(tail->bytes() + tail->used, p, n);
            tail->used += n;
            queued += n;
            p += n;
            bytes -= n;
        }
        return true;
    }

    // `n` bytes of the head were written (caller holds m).
    void consumedLocked(size_t n)
    {
        headOff += n;
        queued -= n;
        if (headOff < head->used)
            return;
        headOff = 0;
        if (head == tail) {
            head->used = 0;
            return;
        }
        Block *b = head;
        head = b->next;
        b->next = spare;
        spare = b;
        ++spareCount;
    }

    bool exitSeen() const
    {
        std::lock_guard<std::mutex> g(m);
        return exited;
    }

    // The queue and the free blocks go: the program reads no more (caller holds m).
    Block *takeAllBlocksLocked()
    {
        if (tail) {
            tail->next = spare;
            spare = head;
        }
        Block *all = spare;
        head = tail = spare = nullptr;
        headOff = queued = spareCount = 0;
        return all;
    }
};

namespace {

thread_local bool t_onIoThread = false;

void reportDrops(pid_t pid)
{
    // Our stderr may be a pipe that nobody reads: a line that does not fit at
    // once is left out rather than holding every encoder up.
    char line[128];
    const int n =
        std::snprintf(line, sizeof line, "encoder %d: input queue full (%d s), dropping audio\n",
                      int(pid), EncoderProcess::kQueueSeconds);
    pollfd pfd{2, POLLOUT, 0};
    if (n > 0 && ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT)) {
        ssize_t w = ::write(2, line, size_t(n));
        (void)w;
    }
}

// The I/O thread of every encoder of the process, started with the first one
// and never ended (like the process's other service threads, it may be needed
// until exit).
class EncoderIo {
public:
    static EncoderIo &instance()
    {
        static auto *io = new EncoderIo;
        return *io;
    }

    // Hands the encoder's pipes and pidfd to the thread. False when the thread
    // cannot be started.
    bool add(const std::shared_ptr<EncoderState> &st)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (!m_started && !startLocked())
                return false;
            m_incoming.push_back(st);
        }
        wake();
        return true;
    }

    // Makes the thread look at every encoder now (an input closed, one added).
    void wake()
    {
        if (!m_wakePending.exchange(true)) {
            const uint64_t one = 1;
            ssize_t w = ::write(m_event, &one, sizeof one);
            (void)w;
        }
    }

    // Collects the exit of a program that was killed, waiting for it: for an
    // encoder let go of inside a callback of this thread, which cannot wait
    // for itself to notice.
    void reapNow(EncoderState &st) { reap(st, true); }

private:
    bool startLocked()
    {
        if (m_epoll < 0)
            m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_event < 0) {
            m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (m_event >= 0 && m_epoll >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = nullptr;
                if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_event, &ev) != 0)
                    closeFd(m_event);
            }
        }
        if (m_epoll < 0 || m_event < 0)
            return false;
        try {
            AllSignalsBlocked blocked;
            std::thread(&EncoderIo::loop, this).detach();
        } catch (const std::system_error &) {
            return false;
        }
        m_started = true;
        return true;
    }

    void control(int op, int fd, EncoderState::Watch *w, uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = w;
        ::epoll_ctl(m_epoll, op, fd, &ev);
    }

    void adoptIncoming()
    {
        std::vector<std::shared_ptr<EncoderState>> incoming;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            incoming.swap(m_incoming);
        }
        for (auto &st : incoming) {
            // One let go of inside a callback before it got here is reaped already.
            if (st->stderrFd >= 0)
                control(EPOLL_CTL_ADD, st->stderrFd, &st->errorsWatch, EPOLLIN);
            if (st->pidFd >= 0)
                control(EPOLL_CTL_ADD, st->pidFd, &st->exitWatch, EPOLLIN);
            else if (!st->exitSeen())
                st->pollExit = true;
            m_states.push_back(std::move(st));
        }
    }

    void closeInputPipe(EncoderState &st)
    {
        if (st.stdinFd < 0)
            return;
        if (st.outputWatched)
            control(EPOLL_CTL_DEL, st.stdinFd, nullptr, 0);
        st.outputWatched = false;
        // What the pipe still holds was never read: a program that died takes it with it.
        int unread = 0;
        if (::ioctl(st.stdinFd, FIONREAD, &unread) != 0 || unread < 0)
            unread = 0;
        {
            std::lock_guard<std::mutex> g(st.m);
            st.taken = st.written - std::min<uint64_t>(st.written, uint64_t(unread));
            st.takenKnown = true;
        }
        // Closing stdin tells the program its input has ended.
        closeFd(st.stdinFd);
    }

    void closeErrors(EncoderState &st)
    {
        if (st.stderrFd < 0)
            return;
        control(EPOLL_CTL_DEL, st.stderrFd, nullptr, 0);
        closeFd(st.stderrFd);
    }

    // Writes the queue to the pipe until it is empty or the pipe is full; at
    // its end (input closed, program gone) closes the pipe.
    void flush(EncoderState &st)
    {
        if (st.stdinFd < 0)
            return;
        std::unique_lock<std::mutex> lk(st.m);
        if (st.dropReport) {
            st.dropReport = false;
            lk.unlock();
            reportDrops(st.pid);
            lk.lock();
        }
        for (;;) {
            if (st.pipeBroken || st.exited || (st.queued == 0 && st.inputClosed)) {
                Block *gone = st.takeAllBlocksLocked();
                lk.unlock();
                deleteBlocks(gone);
                closeInputPipe(st);
                return;
            }
            if (st.queued == 0)
                break;
            // write() only appends behind what is taken here, so the bytes are
            // written without the lock.
            Block *b = st.head;
            const size_t off = st.headOff;
            const size_t len = b->used - off;
            lk.unlock();
            const ssize_t n = ::write(st.stdinFd, b->bytes() + off, len);
            const int err = errno;
            lk.lock();
            if (n > 0) {
                st.consumedLocked(size_t(n));
                st.written += uint64_t(n);
                continue;
            }
            if (n < 0 && err == EINTR)
                continue;
            // A full pipe takes the rest once it has room.
            if (n < 0 && err == EAGAIN)
                break;
            st.pipeBroken = true; // EPIPE: the program closed its input or died
        }
        // Keep a reserve for write(), also through a backlog, and give back
        // what a backlog left once it is written.
        const bool waiting = st.queued > 0;
        const size_t need = kReserveBlocks > st.spareCount ? kReserveBlocks - st.spareCount : 0;
        Block *extra = nullptr;
        while (st.spareCount > kKeepFreeBlocks) {
            Block *b = st.spare;
            st.spare = b->next;
            --st.spareCount;
            b->next = extra;
            extra = b;
        }
        const size_t blockBytes = st.blockBytes;
        lk.unlock();
        if (waiting != st.outputWatched) {
            control(waiting ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, st.stdinFd, &st.inputWatch, EPOLLOUT);
            st.outputWatched = waiting;
        }
        deleteBlocks(extra);
        if (need == 0)
            return;
        Block *fresh = nullptr;
        for (size_t made = 0; made < need; ++made) {
            Block *b = newBlock(blockBytes);
            if (!b)
                break;
            b->next = fresh;
            fresh = b;
        }
        lk.lock();
        while (fresh) {
            Block *b = fresh;
            fresh = b->next;
            b->next = st.spare;
            st.spare = b;
            ++st.spareCount;
        }
    }

    // Keeps the last few kilobytes of what the program writes to stderr. At
    // the end of the pipe, a child without a pidfd is looked at at once.
    void drainErrors(EncoderState &st)
    {
        char buf[4096];
        for (int i = 0; i < kStderrReadsPerTurn && st.stderrFd >= 0; ++i) {
            const ssize_t n = ::read(st.stderrFd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> g(st.m);
                st.stderrTail.append(buf, size_t(n));
                if (st.stderrTail.size() > kStderrTailBytes)
                    st.stderrTail.erase(0, st.stderrTail.size() - kStderrTailBytes);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            closeErrors(st);
            if (st.pollExit)
                reap(st, false);
        }
    }

    // Collects the program's exit if it has come (`block`: waits for it). Only
    // its own pid is waited for, with the encoder's lock held so that kill()
    // can never signal a pid that was reaped and handed out again.
    void reap(EncoderState &st, bool block)
    {
        if (block) {
            // Waited for without the lock (write() takes it) and without
            // reaping, so that the reaping below stays under the lock.
            siginfo_t info{};
            while (::waitid(P_PID, id_t(st.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
        }
        drainErrors(st); // what it wrote before it ended belongs to the tail
        std::function<void()> cb;
        Block *gone = nullptr;
        {
            std::lock_guard<std::mutex> g(st.m);
            if (st.exited)
                return;
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(st.pid, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                // Running after all (a pidfd that spoke early): look each round.
                if (!st.pollExit && st.pidFd >= 0)
                    control(EPOLL_CTL_DEL, st.pidFd, nullptr, 0);
                st.pollExit = true;
                return;
            }
            // ECHILD: something else of the process reaped it; status unknown.
            const bool collected = r == st.pid;
            st.exited = true;
            if (!collected)
                st.exitStatus = -1;
            else if (WIFEXITED(status))
                st.exitStatus = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                st.exitStatus = 128 + WTERMSIG(status);
            st.diedEarly = !st.inputClosed;
            st.pipeBroken = true;
            if (st.pidFd >= 0) {
                if (!st.pollExit)
                    control(EPOLL_CTL_DEL, st.pidFd, nullptr, 0);
                closeFd(st.pidFd);
            }
            st.pollExit = false;
            gone = st.takeAllBlocksLocked();
            if (st.diedEarly && st.onDied && !st.diedNotified) {
                st.diedNotified = true;
                cb = st.onDied;
            }
        }
        st.exitCond.notify_all();
        deleteBlocks(gone);
        // A grandchild may still hold stderr: what it writes is no longer ours.
        closeErrors(st);
        closeInputPipe(st);
        if (cb)
            m_callbacks.push_back(std::move(cb));
    }

    // The time between rounds; zero when no round is needed.
    int roundMs() const
    {
        int ms = 0;
        for (const auto &st : m_states) {
            if (st->pollExit)
                return kExitPollMs;
            if (st->stdinFd >= 0)
                ms = kRoundMs;
        }
        return ms;
    }

    void loop()
    {
        t_onIoThread = true;
        using Clock = std::chrono::steady_clock;
        Clock::time_point nextRound = Clock::now();
        epoll_event events[64];
        for (;;) {
            int timeout = -1;
            const int ms = roundMs();
            if (ms > 0) {
                nextRound = std::min(nextRound, Clock::now() + std::chrono::milliseconds(ms));
                // Rounded up: a wait cut short would turn the end of each
                // round into a busy loop.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(nextRound - Clock::now());
                timeout = int(std::max<int64_t>(0, left.count()));
            }
            const int n = ::epoll_wait(m_epoll, events, 64, timeout);
            bool all = false;
            for (int i = 0; i < n; ++i) {
                auto *w = static_cast<EncoderState::Watch *>(events[i].data.ptr);
                if (!w) {
                    uint64_t count;
                    ssize_t r = ::read(m_event, &count, sizeof count);
                    (void)r;
                    m_wakePending.store(false);
                    adoptIncoming();
                    all = true;
                    continue;
                }
                // Events of one batch may name an encoder that an earlier one
                // finished; each step looks at what is still open.
                switch (w->tag) {
                case EncoderState::kInput:
                    flush(*w->state);
                    break;
                case EncoderState::kErrors:
                    drainErrors(*w->state);
                    break;
                case EncoderState::kExit:
                    reap(*w->state, false);
                    break;
                }
            }
            const Clock::time_point now = Clock::now();
            const bool due = ms > 0 && now >= nextRound;
            if (due)
                nextRound = std::max(nextRound + std::chrono::milliseconds(ms), now);
            if (due || all) {
                for (auto &st : m_states) {
                    flush(*st);
                    if (st->pollExit)
                        reap(*st, false);
                }
            }
            // Callbacks run with nothing of ours held; one may let its
            // encoder go, or start another.
            std::vector<std::function<void()>> callbacks;
            callbacks.swap(m_callbacks);
            for (auto &cb : callbacks)
                cb();
            callbacks.clear();
            m_states.erase(std::remove_if(m_states.begin(), m_states.end(),
                                          [](const std::shared_ptr<EncoderState> &st) {
                                              std::lock_guard<std::mutex> g(st->m);
                                              return st->exited && st->stdinFd < 0 &&
                                                     st->stderrFd < 0;
                                          }),
                           m_states.end());
        }
    }

    std::mutex m_mutex; // guards m_started and m_incoming
    bool m_started = false;
    std::vector<std::shared_ptr<EncoderState>> m_incoming;
    int m_epoll = -1;
    int m_event = -1;
    std::atomic<bool> m_wakePending{false};
    // The thread's own.
    std::vector<std::shared_ptr<EncoderState>> m_states;
    std::vector<std::function<void()>> m_callbacks;
};

} // namespace

// ---- EncoderProcess ------------------------------------------------------------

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

    auto st = std::make_shared<EncoderState>();
    st->pid = pid;
    st->stdinFd = inPipe[1];
    if (const int size = ::fcntl(inPipe[1], F_GETPIPE_SZ); size > 0)
        st->pipeBytes = uint64_t(size);
    st->stderrFd = errPipe[0];
    // A pidfd tells the I/O thread of the exit at once (close-on-exec by
    // itself); without one (an old kernel), its round looks for it.
    st->pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (st->pidFd >= 0)
        st->pidFd = aboveStdio(st->pidFd);
    st->onDied = std::move(onDied);
    // Neither pipe may ever hold the I/O thread: a program which stops reading
    // (or a grandchild that keeps a pipe open) must not wedge the others.
    for (int fd : {st->stdinFd, st->stderrFd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const size_t bytesPerSecond = size_t(sampleRate) * size_t(channels) * size_t(bitsPerSample / 8);
    st->queueLimit = bytesPerSecond * size_t(kQueueSeconds);
    st->blockBytes =
        (std::max(kMinBlockBytes, bytesPerSecond * kBlockMs / 1000) + 4095) / 4096 * 4096;
    st->stderrTail.reserve(kStderrTailBytes + 4096);
    std::vector<uint8_t> header = waveHeader(sampleRate, channels, bitsPerSample);
    bool ready = st->appendLocked(header.data(), header.size());
    for (size_t i = 0; ready && i < kReserveBlocks; ++i) {
        Block *b = newBlock(st->blockBytes);
        ready = b != nullptr;
        if (b) {
            b->next = st->spare;
            st->spare = b;
            ++st->spareCount;
        }
    }

    if (!ready || !EncoderIo::instance().add(st)) {
        if (st->pidFd >= 0)
            ::syscall(SYS_pidfd_send_signal, st->pidFd, SIGKILL, nullptr, 0);
        else
            ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        bassError = BASS_ERROR_MEM;
        return nullptr; // the state closes the descriptors
    }
    std::unique_ptr<EncoderProcess> p(new EncoderProcess);
    p->m_state = std::move(st);
    p->m_pid = pid;
    bassError = BASS_OK;
    return p;
}

EncoderProcess::~EncoderProcess()
{
    if (!m_state)
        return;
    closeInput();
    if (t_onIoThread) {
        // Let go of inside a callback of the I/O thread, which cannot wait for
        // itself: a program still running is killed and reaped here.
        if (!hasExited()) {
            kill();
            EncoderIo::instance().reapNow(*m_state);
        }
        return;
    }
    if (!waitExit(kDestroyWaitMs)) {
        kill();
        waitExit(-1);
    }
}

bool EncoderProcess::write(const void *pcm, size_t bytes)
{
    EncoderState &st = *m_state;
    std::unique_lock<std::mutex> lock(st.m);
    if (st.exited || st.pipeBroken || st.inputClosed)
        return false;
    if (bytes == 0)
        return true;
    if (st.queued + bytes > st.queueLimit ||
        !st.appendLocked(static_cast<const uint8_t *>(pcm), bytes)) {
        st.dropped += bytes;
        if (!st.dropping) {
            st.dropping = true;
            st.dropReport = true; // the I/O thread reports it; we must not touch stderr here
        }
        return false;
    }
    st.dropping = false;
    return true;
}

void EncoderProcess::closeInput()
{
    {
        std::lock_guard<std::mutex> lock(m_state->m);
        if (m_state->inputClosed)
            return;
        m_state->inputClosed = true;
    }
    EncoderIo::instance().wake();
}

void EncoderProcess::kill()
{
    EncoderState &st = *m_state;
    std::lock_guard<std::mutex> lock(st.m);
    // Only while the child is unreaped: its pid cannot have been reused yet.
    // The pidfd names this very process even if something else reaped it.
    if (st.exited || st.pid <= 0)
        return;
    if (st.pidFd >= 0 && ::syscall(SYS_pidfd_send_signal, st.pidFd, SIGKILL, nullptr, 0) == 0)
        return;
    if (st.pidFd < 0 || errno == ENOSYS)
        ::kill(st.pid, SIGKILL);
}

bool EncoderProcess::hasExited() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->exited;
}

bool EncoderProcess::waitExit(int timeoutMs)
{
    EncoderState &st = *m_state;
    std::unique_lock<std::mutex> lock(st.m);
    if (timeoutMs < 0) {
        st.exitCond.wait(lock, [&st] { return st.exited; });
        return true;
    }
    return st.exitCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&st] { return st.exited; });
}

bool EncoderProcess::diedEarly() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->diedEarly;
}

int EncoderProcess::exitStatus() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->exitStatus;
}

uint64_t EncoderProcess::droppedBytes() const
{
    return m_state->dropped.load();
}

uint64_t EncoderProcess::takenBytes() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->takenKnown ? m_state->taken : m_state->written;
}

uint64_t EncoderProcess::surelyTakenBytes() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    if (m_state->takenKnown)
        return m_state->taken;
    return m_state->written - std::min(m_state->written, m_state->pipeBytes);
}

std::string EncoderProcess::stderrTail() const
{
    std::lock_guard<std::mutex> lock(m_state->m);
    return m_state->stderrTail;
}

void EncoderProcess::setOnDied(std::function<void()> cb)
{
    std::unique_lock<std::mutex> lock(m_state->m);
    if (m_state->diedEarly && !m_state->diedNotified && cb) {
        m_state->diedNotified = true;
        lock.unlock();
        cb();
        return;
    }
    m_state->onDied = std::move(cb);
}
