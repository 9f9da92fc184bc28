// A loopback UDP socket that takes segmented runs whole (UDP GRO), and its
// reader: each read is cut back into its datagrams at the segment size the
// system names.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvix::testing {

// Reads until `want` datagrams came or 5 s pass without one; counts the reads.
inline std::vector<std::vector<std::uint8_t>> takeGroRuns(int fd, std::size_t want, int& reads) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buf(1 << 16);
    reads = 0;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && ::poll(&p, 1, 5000) == 1) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) continue;
        ++reads;
        std::size_t size = static_cast<std::size_t>(n);
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
            size = static_cast<std::size_t>(segment);
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += size) {
            const std::size_t length = std::min(size, static_cast<std::size_t>(n) - at);
            got.emplace_back(buf.begin() + std::ptrdiff_t(at), buf.begin() + std::ptrdiff_t(at + length));
        }
    }
    return got;
}

// A receiver on 127.0.0.1 that takes segmented runs whole, as the system
// hands a run to such a socket without cutting it: each read gives one
// buffer and the size of its datagrams.
class GroReceiver {
public:
    GroReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        const int buffer = 1 << 22;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 &&
              ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        port_ = ntohs(sa.sin_port);
    }
    ~GroReceiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    GroReceiver(const GroReceiver&) = delete;
    GroReceiver& operator=(const GroReceiver&) = delete;
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    // Reads until `want` datagrams came or 5 s pass without one; counts the reads.
    std::vector<std::vector<std::uint8_t>> take(std::size_t want, int& reads) { return takeGroRuns(fd_, want, reads); }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace orvix::testing
