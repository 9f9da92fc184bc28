// Another program of the machine trying the station's control bridge, for
// the tests to run as an unprivileged user: it sends a settings request, a
// reboot, RC channel packets at full throttle and a ping from a socket of
// its own on 127.0.0.1, says "sent <its port>", waits until its standard
// input closes and then says how many datagrams it received meanwhile.
//
//   bridge_intruder BRIDGE_PORT
//
// As a LAN host it puts one UDP datagram with a loopback source on the
// wire of its interface, addressed to 127.0.0.1, for a station whose
// interface takes such frames (route_localnet):
//
//   bridge_intruder --raw IFACE DEST_MAC SRC_IP SRC_PORT DEST_PORT TEXT
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint16_t ipChecksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

int sendRaw(char** argv) {
    const unsigned index = if_nametoindex(argv[2]);
    unsigned mac[6];
    in_addr source{};
    if (index == 0 || std::sscanf(argv[3], "%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) != 6 ||
        inet_pton(AF_INET, argv[4], &source) != 1) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    const std::string text = argv[7];
    std::vector<std::uint8_t> packet(20 + 8 + text.size());
    std::uint8_t* ip = packet.data();
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    ip[3] = static_cast<std::uint8_t>(packet.size());
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &source.s_addr, 4);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(ip + 16, &loopback, 4);
    const std::uint16_t sum = ipChecksum(ip, 20);
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    std::uint8_t* udp = ip + 20;
    const int sport = std::atoi(argv[5]);
    const int dport = std::atoi(argv[6]);
    const std::size_t udpLength = 8 + text.size();
    udp[0] = static_cast<std::uint8_t>(sport >> 8);
    udp[1] = static_cast<std::uint8_t>(sport);
    udp[2] = static_cast<std::uint8_t>(dport >> 8);
    udp[3] = static_cast<std::uint8_t>(dport);
    udp[4] = static_cast<std::uint8_t>(udpLength >> 8);
    udp[5] = static_cast<std::uint8_t>(udpLength);
    std::memcpy(udp + 8, text.data(), text.size());  // checksum 0: none

    const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(index);
    to.sll_halen = 6;
    for (int i = 0; i < 6; ++i) to.sll_addr[i] = static_cast<unsigned char>(mac[i]);
    if (fd < 0 || ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        std::perror("raw send");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--raw") return sendRaw(argv);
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
