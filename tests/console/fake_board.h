// A board for the channel tests: it takes the console's frames as the
// engine would deliver them, joins every opened channel to a local TCP
// service (an echo server, a real sshd) and answers with frames of its own,
// with flow control and retransmission as a board does. Frames of either
// direction can be dropped or held back to show loss and reordering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/ssh_channels.h"
#include "overlay/protocol/bytes.h"

namespace orvix::console::testing {

class FakeBoard : public DatagramSender {
public:
    // Frames from the console arrive as if the board had id `boardId`; each
    // opened channel is connected to 127.0.0.1:servicePort.
    FakeBoard(std::uint64_t boardId, std::uint16_t servicePort);
    ~FakeBoard() override;

    // Where the board's frames go; set before the first channel opens.
    void attach(SshChannels* channels) { channels_ = channels; }
    void stop();

    bool sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) override;

    // Return true to lose a frame (without the stream byte). `toBoard` is
    // true for frames from the console. Set before traffic starts.
    std::function<bool(const Bytes& frame, bool toBoard)> lose;
    // Holds every n-th frame to the console back behind the next one (0: never).
    int swapEvery = 0;
    // When false, Opens are never answered.
    std::atomic<bool> answerOpen{true};

    // Every frame that reached the board, in order of arrival.
    std::vector<Bytes> received() const;
    // Number of channels the board has joined to the service.
    int opened() const { return opened_; }

private:
    struct Chan;
    void inboundLoop();
    void outboundLoop();
    void retransmitLoop();
    void handle(const Bytes& frame);
    void toConsole(Bytes frame);
    void serviceReader(std::shared_ptr<Chan> ch);

    std::uint64_t boardId_;
    std::uint16_t servicePort_;
    SshChannels* channels_ = nullptr;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<Bytes> inbound_;
    std::deque<Bytes> outbound_;
    std::vector<Bytes> received_;
    std::map<std::uint32_t, std::shared_ptr<Chan>> chans_;
    std::vector<std::shared_ptr<Chan>> all_;  // descriptors closed at stop
    std::atomic<int> opened_{0};
    int outCount_ = 0;
    Bytes held_;

    std::thread inThread_;
    std::thread outThread_;
    std::thread rtxThread_;
    std::vector<std::thread> readers_;
};

// A TCP echo service on 127.0.0.1 at a port the system picks.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> conns_;
};

// Connects to 127.0.0.1 (or ::1 when v6) at the port; -1 on failure.
int connectLoopback(std::uint16_t port, bool v6 = false);

}  // namespace orvix::console::testing
