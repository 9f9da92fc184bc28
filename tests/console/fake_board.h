// A board for the channel tests: the test board's own SSH service (the
// accepting end of the channels, written apart from the console) run on a
// thread of its own, fed with the console's frames as the engine would
// deliver them, and joined to a local TCP service (an echo server, a real
// sshd). Frames of either direction can be lost or held back to show loss
// and reordering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/ssh_channels.h"
#include "console/tcp.h"
#include "overlay/protocol/bytes.h"
#include "tests/peers/board/ssh_service.h"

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

    // Every frame that reached the board, in order of arrival.
    std::vector<Bytes> received() const;
    // Those from the from-th on: a long transfer is watched by what is new,
    // never by copying all of it under the lock the board records with.
    std::vector<Bytes> receivedFrom(std::size_t from) const;
    // Number of channels the board has joined to the service.
    int opened() const;

private:
    void boardLoop();
    void outboundLoop();
    void toConsole(Bytes frame);

    std::uint64_t boardId_;
    SshChannels* channels_ = nullptr;

    mutable std::mutex boardMu_;  // the board lock: every call into the service
    std::unique_ptr<orvix::test::SshService> service_;
    int wakeFd_ = -1;

    mutable std::mutex mu_;  // the queues
    std::condition_variable cv_;
    bool stopping_ = false;
    std::deque<Bytes> inbound_;
    std::deque<Bytes> outbound_;
    std::vector<Bytes> received_;
    int outCount_ = 0;
    Bytes held_;

    std::thread boardThread_;
    std::thread outThread_;
};

// A TCP echo service on 127.0.0.1 at a port the system picks; with `echo`
// false it only reads, a sink for uploads.
class EchoServer {
public:
    explicit EchoServer(bool echo = true);
    ~EchoServer();
    std::uint16_t port() const { return listener_.port(); }

private:
    TcpListener listener_;
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<std::shared_ptr<TcpConnection>> conns_;
};

// Connects to 127.0.0.1 (or ::1 when v6) at the port; -1 on failure.
int connectLoopback(std::uint16_t port, bool v6 = false);

}  // namespace orvix::console::testing
