// Another program of the machine trying the station's control bridge, for
// the tests to run as an unprivileged user: it sends a settings request, a
// reboot, RC channel packets at full throttle and a ping from a socket of
// its own on 127.0.0.1, says "sent <its port>", waits until its standard
// input closes and then says how many datagrams it received meanwhile.
//
//   bridge_intruder BRIDGE_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bridge_intruder BRIDGE_PORT\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

    sockaddr_in bridge{};
    bridge.sin_family = AF_INET;
    bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bridge.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    auto send = [&](const std::vector<std::uint8_t>& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge);
    };
    send({'G', 'E', 'T', 'S'});
    send({'R', 'E', 'B', 'T'});
    // Full throttle: every channel at 1811, little-endian.
    std::vector<std::uint8_t> rc;
    for (int i = 0; i < 16; ++i) rc.insert(rc.end(), {0x13, 0x07});
    for (int i = 0; i < 143; ++i) send(rc);
    // A ping request: send time 1, sequence 0xA5.
    send({1, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0, 0, 0});
    std::printf("sent %u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    // Whatever reached this socket until now is in its buffer.
    char sink[256];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    int received = 0;
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++received;
    std::printf("received %d\n", received);
    return 0;
}
