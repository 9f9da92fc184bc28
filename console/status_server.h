// The status endpoint: HTTP on the loopback address at a port the system
// picks, one path "/status" for any method, answered with the document of
// the moment. Requests not addressed to the loopback address by name
// (Host 127.0.0.1 or localhost, with or without the port) are refused, so
// that a web page that rebinds its own name to 127.0.0.1 cannot read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace orvix::console {

class StatusServer {
public:
    // `body` makes the answer of one request; it runs on a server task.
    explicit StatusServer(std::function<std::string()> body);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on "host:port" (the console gives "127.0.0.1:0") and serves
    // on a task of its own. False with "status endpoint <addr>: <error>".
    bool start(const std::string& address, std::string& error);
    // Stops serving and waits for the task; harmless when not started.
    void stop();
    // The bound port, 0 before start.
    std::uint16_t port() const { return port_; }

private:
    std::function<std::string()> body_;
    std::unique_ptr<httplib::Server> server_;
    std::thread task_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
    std::uint16_t port_ = 0;
};

// True for a Host header value that names the loopback address: 127.0.0.1
// or localhost (any case), alone or with the given port.
bool isLoopbackHost(const std::string& host, std::uint16_t port);

}  // namespace orvix::console
