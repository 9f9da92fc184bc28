// A port on 127.0.0.1 that nobody holds at the moment, for a program or a
// server of the test that binds it later. Taken below the kernel's
// ephemeral range: a port the kernel handed out (and took back) could go
// next to any of the many sockets the tests running beside this one bind
// to port 0, before the program binds it. Tried in a random order, seeded
// by this process's id and the time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

namespace orvix::testing {

// `type` is SOCK_STREAM or SOCK_DGRAM; 0 when no port could be found.
inline std::uint16_t freeLoopbackPort(int type) {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int first = 10000, span = std::max(1000, low - first);
    // One sequence for the process, so that two calls in a row give two ports.
    static std::minstd_rand pick(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(std::time(nullptr)));
    for (int tries = 0; tries < 2000; ++tries) {
        const auto port = static_cast<std::uint16_t>(first + int(pick() % unsigned(span)));
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace orvix::testing
