// test_repeater: the tests' support repeater as a program, to try the launcher by hand.
//
//   test_repeater [--port N] [--handshake]
//
// Listens on 127.0.0.1 (port 5502, the launcher's default, unless told otherwise) and prints the
// ID and the RFB banner of every VNC server that connects, until it is interrupted.
#include "TestRepeater.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

int main(int argc, char **argv)
{
    int port = 5502;
    bool handshake = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--handshake") == 0) {
            handshake = true;
        } else {
            std::fprintf(stderr, "usage: test_repeater [--port N] [--handshake]\n");
            return 2;
        }
    }
    try {
        supporttest::TTestRepeater repeater(handshake, port);
        std::printf("test repeater listening on 127.0.0.1:%d\n", repeater.Port());
        std::fflush(stdout);
        size_t shown = 0;
        for (;;) {
            const auto connections = repeater.Connections();
            for (; shown < connections.size(); ++shown) {
                const auto &c = connections[shown];
                std::string banner = c.banner;
                while (!banner.empty() && (banner.back() == '\n' || banner.back() == '\r'))
                    banner.pop_back();
                std::printf("connection %zu: %s, server banner \"%s\"", shown + 1, c.id.c_str(),
                            banner.c_str());
                if (handshake) {
                    std::printf(", security types");
                    for (int t : c.securityTypes)
                        std::printf(" %d", t);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
