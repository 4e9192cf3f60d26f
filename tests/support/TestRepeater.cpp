// The tests' support repeater.
#include "TestRepeater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace supporttest
{

namespace
{

// A loopback listening socket and one worker thread record what each connecting VNC server sends
// first. The constructor binds, learns the port and starts the thread, which takes clients one at
// a time and finishes reading each before it accepts the next. A record and its descriptor are
// stored together under the mutex, so a test that polls Count() sees a connection only when its
// record is complete. The destructor wakes the thread through a pipe and joins it before it closes
// the sockets.
constexpr int kReadTimeoutMs = 15000;

// Reads exactly n bytes; false on a close, an error or a time-out.
bool ReadExactly(int fd, char *buffer, size_t n)
{
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        // The time-out covers one wait, not the whole read: each piece that arrives starts a new
        // 15 seconds.
        if (::poll(&pfd, 1, kReadTimeoutMs) <= 0)
            return false;
        const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

TTestRepeater::TTestRepeater(bool handshake, int port) : m_handshake(handshake)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (port != 0)
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error("test repeater: cannot listen on 127.0.0.1:" +
                                 std::to_string(port));
    // For port 0 the kernel chose the port at bind, and getsockname wrote it into address; a fixed
    // port comes back unchanged.
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

TTestRepeater::~TTestRepeater()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &byte, 1);
    m_thread.join();
    // Only after the join, since the thread could otherwise still add a descriptor to m_open.
    DropAll();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

std::vector<TTestRepeater::Connection> TTestRepeater::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

size_t TTestRepeater::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

void TTestRepeater::DropAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_open)
        ::close(fd);
    // Emptied so that no descriptor is closed twice. m_connections stays, so Count() never goes
    // down.
    m_open.clear();
}

// Runs on the repeater's thread.
void TTestRepeater::Serve()
{
    for (;;) {
        pollfd pfds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0)
            continue;
        if (pfds[1].revents)
            return;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            Handle(fd);
    }
}

// Runs on the repeater's thread.
void TTestRepeater::Handle(int fd)
{
    Connection connection;
    char block[kIdBlock];
    char banner[12];
    if (!ReadExactly(fd, block, sizeof block) || !ReadExactly(fd, banner, sizeof banner)) {
        ::close(fd);
        return;
    }
    // For "ID:123456" end lands on index 9, and the other 241 bytes must all be NUL.
    char *end = std::find(block, block + sizeof block, '\0');
    connection.id.assign(block, end);
    connection.paddedWithNul = std::all_of(end, block + sizeof block, [](char c) { return !c; });
    connection.banner.assign(banner, sizeof banner);
    if (m_handshake) {
        static const char kVersion[] = "RFB 003.008\n";
        unsigned char count = 0;
        if (::send(fd, kVersion, 12, MSG_NOSIGNAL) == 12 &&
            ReadExactly(fd, reinterpret_cast<char *>(&count), 1)) {
            std::vector<char> types(count);
            if (ReadExactly(fd, types.data(), types.size()))
                for (char t : types)
                    connection.securityTypes.push_back(static_cast<unsigned char>(t));
        }
    }
    // Locked only after the blocking reads, so Connections() and Count() don't wait for a slow
    // client.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(connection);
    m_open.push_back(fd);
}

} // namespace supporttest
