// Helpers of the channel tests: a sender that records frames, a clock the
// test moves by hand, waiting for a condition and the captured log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/log.h"
#include "console/ssh_channels.h"
#include "overlay/protocol/bytes.h"
#include "station/board/ssh_frames.h"

namespace orvix::console::testing {

// Waits until `done` holds, up to a generous bound; true when it did.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bytes that the accepted end of this loopback client's connection
// holds unread, the kernel's receive queue of that socket as /proc/net/tcp
// shows it; -1 when the connection is not found.
inline long peerUnread(int clientFd) {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return -1;
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long txQueue = 0, rxQueue = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &txQueue, &rxQueue) != 7)
            continue;
        if (localPort == ntohs(peer.sin_port) && remotePort == ntohs(self.sin_port))
            return static_cast<long>(rxQueue);
    }
    return -1;
}

// The connections waiting in the accept queue of the listener on
// 127.0.0.1 at this port, as /proc/net/tcp shows a listening socket's
// receive queue; -1 when no such listener is found.
inline long listenBacklog(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long txQueue = 0, rxQueue = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &txQueue, &rxQueue) != 7)
            continue;
        if (state == 0x0A && localPort == port && localAddress == htonl(INADDR_LOOPBACK))
            return static_cast<long>(rxQueue);
    }
    return -1;
}

// True once the accepted end of this loopback client's connection holds no
// unread bytes, that is once the channel's reader has taken all the client
// sent.
inline bool peerHasReadAll(int clientFd) { return peerUnread(clientFd) == 0; }

// Records every frame sent (without the stream byte) and to whom.
class RecordingSender : public DatagramSender {
public:
    bool sendDatagram(std::uint64_t to, const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (length == 0 || data[0] != sshStream) return false;
        frames_.emplace_back(data + 1, data + length);
        targets_.push_back(to);
        threads_.push_back(std::this_thread::get_id());
        return refuse_ ? false : true;
    }
    std::vector<Bytes> frames() const {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }
    std::vector<std::uint64_t> targets() const {
        std::lock_guard<std::mutex> lock(mu_);
        return targets_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        frames_.clear();
        targets_.clear();
        threads_.clear();
    }
    void refuse(bool on) {
        std::lock_guard<std::mutex> lock(mu_);
        refuse_ = on;
    }
    // Frames of one kind sent from the calling thread: the direct answers
    // to what the test handed in, without the channel tasks' own frames.
    std::vector<Bytes> answersOfKind(std::uint8_t kind) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            if (threads_[i] == std::this_thread::get_id() && frames_[i][0] == kind) out.push_back(frames_[i]);
        }
        return out;
    }
    // Frames of one kind sent so far.
    std::vector<Bytes> ofKind(std::uint8_t kind) const {
        std::vector<Bytes> out;
        for (const Bytes& f : frames()) {
            if (!f.empty() && f[0] == kind) out.push_back(f);
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Bytes> frames_;
    std::vector<std::uint64_t> targets_;
    std::vector<std::thread::id> threads_;
    bool refuse_ = false;
};

// A monotonic clock that moves only when the test says so.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ += d;
    }
    SshChannels::Clock fn() {
        return [this] { return now(); };
    }

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Collects the console's log lines (without their time prefix).
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            const std::size_t blank = line.find(' ');
            lines_.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        });
    }
    ~LogCapture() { setLogSink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool has(const std::string& text) const {
        for (const std::string& l : lines()) {
            if (l == text) return true;
        }
        return false;
    }
    int countContaining(const std::string& part) const {
        int n = 0;
        for (const std::string& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace orvix::console::testing
