// What a test does when a loopback service it needs (the sound server, the stream station,
// MariaDB, the FTP servers, the mail sink) or a program the install step provides is missing.
//
// Run by hand without the services, such a test skips and says what it lacks. Under the
// README's test command (scripts/test.sh) the run counts on every service it started:
// QV_SERVICES_REQUIRED names them, and a test whose service is one of those fails instead, so
// that a service that did not come up can never leave the run green with its tests skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace qvtest
{

// Service names as tests/scripts/services.sh gives them: pulse, streams, streams-tls, mariadb,
// vsftpd, ftp-fault, smtp; and "programs" for lame, Xvfb, x11vnc and the programs built here.
inline bool ServiceRequired(const char *name)
{
    const char *list = std::getenv("QV_SERVICES_REQUIRED");
    if (!list)
        return false;
    std::istringstream words(list);
    std::string word;
    while (words >> word)
        if (word == name)
            return true;
    return false;
}

} // namespace qvtest

// Skips the test, or fails it when the run counts on `service`; `why` is streamed as with
// GTEST_SKIP. Returns from the calling function either way.
#define QV_SKIP_WITHOUT(service, why)                                                              \
    do {                                                                                           \
        if (qvtest::ServiceRequired(service))                                                      \
            GTEST_FAIL() << why << " [the test run started " << service                            \
                         << " and counts on it: see its log at the top of the run]";               \
        GTEST_SKIP() << why;                                                                       \
    } while (0)
