/*
 * Serves the status document over HTTP from one background thread that start creates and stop
 * joins. start binds first, records the port, then launches the loop and waits until it runs. A
 * request first passes the Host check and only then reaches the handler, which calls the body
 * callback for fresh text. Two atomic flags carry the loop's end and the wish to stop between the
 * threads.
 */
#include "console/status_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

#include <httplib.h>

#include "console/log.h"
#include "console/text.h"

namespace orvix::console {
namespace {

constexpr const char* kRefused =
    "forbidden: the status endpoint answers only requests addressed to 127.0.0.1 or localhost\n";

// Changes ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes stay
// as they are.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

}  // namespace

// Compares the whole value, not a prefix. With port 8080, "LOCALHOST:8080" and "localhost" pass,
// while "localhost:80" and an empty value do not.
bool isLoopbackHost(const std::string& host, std::uint16_t port) {
    const std::string h = lower(trimSpace(host));
    const std::string withPort = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost"}) {
        if (h == name || h == name + withPort) return true;
    }
    return false;
}

StatusServer::StatusServer(std::function<std::string()> body) : body_(std::move(body)) {}

// Destroying a thread that is still joinable ends the process, so the loop is joined here first.
StatusServer::~StatusServer() { stop(); }

bool StatusServer::start(const std::string& address, std::string& error) {
    const std::size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const int wanted = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    server_ = std::make_unique<httplib::Server>();
    server_->set_read_timeout(5, 0);
    // The library's default also sets SO_REUSEPORT, which would let another
    // process bind the same port beside us and take our requests.
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Runs before the path is looked up, so a wrong Host gets 403 for unknown paths too. port_ is
    // read at each request, since the bound port is not known yet when the handler is set.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (isLoopbackHost(req.get_header_value("Host"), port_)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_content(kRefused, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto answer = [this](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(body_(), "application/json");
    };
    // The library keeps a separate handler table per method, so each method has to be registered
    // by itself.
    server_->Get("/status", answer);
    server_->Post("/status", answer);
    server_->Put("/status", answer);
    server_->Patch("/status", answer);
    server_->Delete("/status", answer);
    server_->Options("/status", answer);
    int bound = -1;
    if (wanted == 0) {
        bound = server_->bind_to_any_port(host);
    } else if (server_->bind_to_port(host, wanted)) {
        bound = wanted;
    }
    if (bound <= 0) {
        error = "status endpoint " + address + ": listen tcp " + address + ": " + std::strerror(errno);
        // With server_ null again, a later stop() returns at once.
        server_.reset();
        return false;
    }
    // Set before the thread starts, so that the Host check sees the real port from the first
    // request on.
    port_ = static_cast<std::uint16_t>(bound);
    logInfo("status endpoint listening", {{"addr", host + ":" + std::to_string(port_)}});
    // Both flags are reset before the thread exists. Resetting ended_ later could wipe out the
    // mark of a loop that failed at once, and the wait below would not finish.
    ended_ = false;
    stopping_ = false;
    task_ = std::thread([this] {
        if (!server_->listen_after_bind() && !stopping_) {
            logWarn("status endpoint stopped", {{"err", "accept loop failed"}});
        }
        // Releases the wait in start when the loop ends before it was ever seen running.
        ended_ = true;
    });
    // A stop that comes before the server loop runs would be lost, so the
    // endpoint counts as started only once the loop is up.
    while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void StatusServer::stop() {
    if (!server_) return;
    // Raised before the server is stopped, so the loop's end is not logged as a failure. The join
    // must precede the reset, because the thread still uses server_.
    stopping_ = true;
    server_->stop();
    if (task_.joinable()) task_.join();
    server_.reset();
}

}  // namespace orvix::console
