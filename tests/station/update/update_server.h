// What the update tests stand on: a local HTTPS server (cpp-httplib) with a
// certificate from a test CA made at run time, which the test program's TLS
// configuration trusts, and an Ed25519 key pair of the test's own that
// signs the archives it serves.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}
struct evp_pkey_st;

namespace update_test {

// The test CA's certificate (PEM). The first call makes the CA and adds it
// to the default TLS configuration of this process.
QByteArray trustedCaPem();

class UpdateServer {
public:
    enum class Transport {
        Https,           // certificate from the trusted test CA
        HttpsUntrusted,  // certificate from a CA nobody trusts
        Http,            // plain HTTP
    };

    explicit UpdateServer(Transport transport = Transport::Https);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // The server's address for path ("/..."), e.g. https://127.0.0.1:PORT/x.
    QString url(const std::string& path) const;

    // Serves body at path with the status; replaces what was there.
    void serve(const std::string& path, std::string body, int status = 200);
    // Announces the whole body but closes the connection after cut bytes.
    void serveTruncated(const std::string& path, std::string body, std::size_t cut);
    // Sends the first `sent` bytes of the body, then holds the reply open
    // until the server ends.
    void serveStalled(const std::string& path, std::string body, std::size_t sent);
    // Announces the whole body and sends it one byte every interval, so
    // that every byte comes well within any timeout that restarts with
    // each byte; the sending stops when the client goes or the server ends.
    void serveDribbled(const std::string& path, std::string body, std::chrono::milliseconds interval);
    // Answers with a 302 to target.
    void redirect(const std::string& path, const std::string& target);
    // Sends size bytes made as they are sent, so that no copy of a huge
    // body is held: announced by Content-Length, or else in chunks without
    // one. The sending stops when the client goes.
    void serveStream(const std::string& path, std::size_t size, bool announced);

    // How many requests reached path.
    int hits(const std::string& path) const;
    // The body bytes handed to the connection for path's streamed replies.
    std::size_t sent(const std::string& path) const;
    // Whether a streamed or dribbled reply for path has ended (sent whole
    // or cut off).
    bool streamEnded(const std::string& path) const;

private:
    struct Route {
        enum Kind { Body, Truncated, Stalled, Redirect, Stream, Dribbled } kind = Body;
        std::string body;
        int status = 200;
        std::size_t cut = 0;  // Truncated, Stalled; Stream: the size
        bool announced = true;  // Stream: with Content-Length
        std::chrono::milliseconds interval{0};  // Dribbled
    };
    void setRoute(const std::string& path, Route route);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    QString scheme_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool ending_ = false;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::size_t> sent_;
    std::map<std::string, bool> streamEnded_;
};

// An Ed25519 key pair made for one test.
class Signer {
public:
    Signer();
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The 32 raw public key bytes, as the station's signing key.
    QByteArray publicKey() const;
    // The 64-byte signature over bytes.
    std::string sign(const std::string& bytes) const;
    // Writes the private key as PEM (for the signing script).
    bool writePrivateKey(const std::string& path) const;

private:
    ::evp_pkey_st* key_;
};

}  // namespace update_test
