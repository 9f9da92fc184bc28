// The console tool's SSH channels as a board's frames reach them: one local
// connection becomes channel 1 to the chosen board, and the input is a run
// of at most 24 steps, each an operation byte, a 16-bit length and (for
// frames) the bytes:
//   0  a frame from the board (the stream byte is added);
//   1  the same from another device, which must be ignored;
//   2  the clock moves on by length × 10 ms, then one pass of the timers;
//   3  the local client sends length bytes (at most 4096).
//
// What must hold: every frame the console sends is well formed and goes to
// the board; the bytes handed to the local client are, in order, the
// payloads of the board's Data frames that came in sequence (a prefix of
// them: the channel may close early); and shutting down leaves no task
// behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/log.h"
#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/restarting.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/wire.h"
#include "station/board/ssh_frames.h"

namespace {

using namespace orvix;
using namespace std::chrono_literals;

constexpr std::uint64_t kBoard = 0x02AABBCCDD01;
constexpr std::uint64_t kStranger = 0x02AABBCCDD09;
constexpr std::uint32_t kChannel = 1;

// Checks every datagram the channels send.
class CheckingSender : public console::DatagramSender {
public:
    bool sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) override {
        FUZZ_CHECK(to == kBoard);
        FUZZ_CHECK(length >= 1 && data[0] == sshStream);
        SshFrame f;
        FUZZ_CHECK(parseSshFrame(data + 1, length - 1, f) == SshParse::Ok);
        FUZZ_CHECK(f.kind != sshOpenOk && f.kind != sshFin);
        if (f.kind == sshData) FUZZ_CHECK(f.payloadLength <= sshChunk);
        if (f.kind == sshAck) FUZZ_CHECK(f.window <= sshBuf);
        std::lock_guard<std::mutex> lock(mu_);
        ++sent_;
        return true;
    }

private:
    std::mutex mu_;
    int sent_ = 0;
};

// Reads what the console wrote to the local client until the stream ends.
Bytes drain(int fd) {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = orvix::fuzz::readRestarting(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    console::setLogSink([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int client = fds[0];

    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    CheckingSender sender;
    Bytes expectedStream;  // the in-sequence Data payloads from the board
    std::uint32_t expectedSeq = 0;
    bool finSeen = false;
    bool boardReset = false;
    // Past half a window the console may rightly refuse data that the
    // client has not read yet, and the comparison would no longer hold.
    bool compared = true;
    {
        console::SshChannels channels(
            sender, [] { return kBoard; },
            [now, start] { return start + std::chrono::milliseconds(now->load()); });
        const std::uint32_t id =
            channels.adopt(std::make_unique<console::TcpConnection>(fds[1], "127.0.0.1:50000"));
        FUZZ_CHECK(id == kChannel);

        Reader input(data, size);
        for (int step = 0; step < 24 && input.remaining() >= 3; ++step) {
            const std::uint8_t op = input.u8() % 4;
            const std::size_t length = input.u16();
            if (op == 2) {
                *now += static_cast<std::int64_t>(length) * 10;
                channels.tick();
                continue;
            }
            if (op == 3) {
                const Bytes bytes(std::min<std::size_t>(length, 4096), 0x5A);
                if (send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                    break;
                continue;
            }
            const Bytes frame = input.fixed(std::min(length, input.remaining()));
            const Bytes datagram = sshDatagram(frame);
            const orvix::fuzz::ExactCopy exact(datagram.data(), datagram.size());
            channels.onDatagram(op == 0 ? kBoard : kStranger, exact.data(), exact.size());

            SshFrame f;
            if (op != 0 || boardReset ||
                parseSshFrame(frame.data(), frame.size(), f) != SshParse::Ok || f.id != kChannel)
                continue;
            if (f.kind == sshRst) boardReset = true;
            if (f.kind == sshData && f.number == expectedSeq) {
                if (expectedStream.size() + f.payloadLength > sshBuf / 2) compared = false;
                expectedStream.insert(expectedStream.end(), f.payload, f.payload + f.payloadLength);
                ++expectedSeq;
            }
            if (f.kind == sshFin && f.number == expectedSeq && !finSeen) {
                finSeen = true;
                ++expectedSeq;
            }
        }
        channels.shutdown();
        FUZZ_CHECK(channels.liveChannels() == 0);
    }
    const Bytes delivered = drain(client);
    close(client);
    if (!compared) return 0;
    FUZZ_CHECK(delivered.size() <= expectedStream.size());
    FUZZ_CHECK(std::equal(delivered.begin(), delivered.end(), expectedStream.begin()));
    return 0;
}
