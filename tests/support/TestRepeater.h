// A support repeater on loopback for the tests: it accepts the VNC server's connections, reads
// the 250-byte ID block and the server's RFB banner of each, and keeps the connection open, as a
// repeater does while the server waits for its viewer. In handshake mode it also answers the
// banner as a viewer would and reads the security types the server offers. DropAll closes every
// open connection, as a repeater that loses them.
//
// It runs on its own thread, so it answers while the test's main thread is busy or blocked.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace supporttest
{

class TTestRepeater
{
public:
    struct Connection {
        std::string id;                 // the ID block up to its first NUL ("ID:123456")
        bool paddedWithNul = false;     // the rest of the 250 bytes was all NUL
        std::string banner;             // the server's first 12 bytes ("RFB 003.008\n")
        std::vector<int> securityTypes; // handshake mode: the types the server offered
    };

    // Port 0: a free port, as the tests use.
    explicit TTestRepeater(bool handshake = false, int port = 0);
    ~TTestRepeater();
    TTestRepeater(const TTestRepeater &) = delete;
    TTestRepeater &operator=(const TTestRepeater &) = delete;

    int Port() const { return m_port; }
    std::vector<Connection> Connections() const;
    size_t Count() const;
    // Closes every connection that is still open.
    void DropAll();

    static constexpr size_t kIdBlock = 250;

private:
    void Serve();
    void Handle(int fd);

    bool m_handshake;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections; // guarded by m_mutex
    std::vector<int> m_open;               // guarded by m_mutex
    std::thread m_thread;
};

} // namespace supporttest
