// Reads a UDP socket that takes segmented runs whole (UDP GRO): each read is
// cut back into its datagrams at the segment size the system names.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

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

}  // namespace orvix::testing
