/*
 * Runs an HTTP or HTTPS server on a loopback port inside the test process, with certificates made
 * in memory, and signs bytes with a fresh Ed25519 key. A test stores a route for a path; the
 * single GET handler copies that route and shapes its reply from the copy: whole, redirected, cut
 * short, stalled, streamed or one byte at a time. Routes, counters and the ending flag are shared
 * between the test's thread and the server's threads, so they are touched under one mutex.
 * Construction returns only when the server accepts connections, and destruction first wakes
 * waiting replies, then stops the server and joins its thread.
 */
#include "tests/station/update/update_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QSslCertificate>
#include <QSslConfiguration>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace update_test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Failure is an exception, so a broken setup surfaces where the server or signer is used instead
// of as a puzzling TLS error later.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

// The context names both certificates because values such as "hash" and "keyid" are computed from
// them: the first from the subject's public key, the second from the issuer's key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores its own copy, so ext is still freed here; -1 appends it after the
    // extensions already present.
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, value);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is
// null): a CA, or a server certificate for 127.0.0.1.
Cert makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* name) {
    // Certificates of one issuer need distinct serial numbers; the counter is shared by the whole
    // process and atomic in case servers are made on several threads.
    static std::atomic<long> serial{1};
    Cert cert(X509_new(), &X509_free);
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour in the past tolerates a clock that steps back a little; the end is seven
    // days ahead, 604800 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // The key has to be in place before the extensions, since the subject key identifier is a hash
    // of it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // For a CA the signer is the certificate itself, so its subject name must be filled in before
    // it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // A CA gets this identifier too; the "keyid" of a certificate it signs later is read from it.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients connect to a numeric address, which is matched against an IP entry, not a DNS
        // one.
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's length, or 0 on failure.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signature");
    return cert;
}

QByteArray pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the bytes are copied before BIO_free releases it.
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

struct TestCa {
    explicit TestCa(const char* name)
        : key(makeKey()), cert(makeCertificate(key.get(), nullptr, key.get(), name)) {}
    // key must stay declared before cert: members are initialised in declaration order, and cert
    // is signed with key.
    Key key;
    Cert cert;
};

// One CA lives for the whole process, so each trusted server's certificate chains to the same CA
// that trustedCaPem() registers.
TestCa& trustedCa() {
    static TestCa ca("tarvex update test CA");
    return ca;
}

}  // namespace

QByteArray trustedCaPem() {
    // The static initialiser runs once, even with several threads calling, so the CA is added to
    // the default configuration a single time.
    static const QByteArray pem = [] {
        const QByteArray text = pemOf(trustedCa().cert.get());
        // This is a copy; the added CA takes effect only through setDefaultConfiguration below.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(QSslCertificate(text, QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(config);
        return text;
    }();
    return pem;
}

UpdateServer::UpdateServer(Transport transport) {
    // A client that goes mid-reply must not end the test program: the TLS
    // writes to its socket are plain writes, which raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (transport == Transport::Http) {
        server_ = std::make_unique<httplib::Server>();
        scheme_ = QStringLiteral("http");
    } else {
        // Called for its side effect: the CA is registered before any client can connect to this
        // server.
        trustedCaPem();
        TestCa untrusted("nobody's CA");
        TestCa& ca = transport == Transport::Https ? trustedCa() : untrusted;
        Key key = makeKey();
        // Only this leaf certificate and its key go to the server, so the local untrusted CA may
        // be destroyed at the end of the branch.
        Cert cert = makeCertificate(key.get(), ca.cert.get(), ca.key.get(), "127.0.0.1");
        // The server takes its own references to both.
        server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
        scheme_ = QStringLiteral("https");
    }
    // One request per connection: the server then ends without waiting for
    // idle connections to time out.
    server_->set_keep_alive_max_count(1);
    // The pattern matches every GET path; the choice of reply is made by exact lookup in routes_.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests answered with 404 show up in hits() too.
            ++hits_[request.path];
            const auto it = routes_.find(request.path);
            if (it == routes_.end()) {
                response.status = 404;
                response.set_content("not here", "text/plain");
                return;
            }
            // Copying the route lets the lock go before the reply is sent, and setRoute() may
            // replace the entry meanwhile without disturbing this reply.
            route = it->second;
        }
        response.status = route.status;
        switch (route.kind) {
        case Route::Body:
            response.set_content(route.body, "application/octet-stream");
            break;
        case Route::Redirect:
            response.set_redirect(route.body);
            break;
        case Route::Truncated:
            // The full size is announced, then the provider refuses at cut. With a body of 1000
            // bytes and a cut of 300, the call at offset 0 writes 300 and the call at offset 300
            // returns false, which ends the connection. The lambda holds its own route because it
            // runs after this handler has returned.
            response.set_content_provider(
                route.body.size(), "application/zip",
                [route](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= route.cut) return false;
                    sink.write(route.body.data() + offset, std::min(length, route.cut - offset));
                    return true;
                });
            break;
        case Route::Stream: {
            const std::string path = request.path;
            // One piece of the body, written again and again.
            auto piece = std::make_shared<std::string>(64 * 1024, 'x');
            const std::size_t size = route.cut;
            // Each call sends at most one piece: for a size of 100000 the first sends 65536 bytes
            // and the second the remaining 34464. The subtraction relies on offset never passing
            // size. Copies of the lambda share the one piece.
            auto write = [this, path, piece, size](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t length = std::min(piece->size(), size - offset);
                if (!sink.write(piece->data(), length)) return false;
                // Locked only after the write, which can block on a slow client; sent() stays
                // callable meanwhile. The total adds up over repeated requests for the path.
                std::lock_guard lock(mutex_);
                sent_[path] += length;
                return true;
            };
            // Runs when the reply is finished with; the success flag is ignored, so whole and
            // broken replies both count as ended.
            auto ended = [this, path](bool) {
                std::lock_guard lock(mutex_);
                streamEnded_[path] = true;
            };
            if (route.announced) {
                response.set_content_provider(
                    size, "application/octet-stream",
                    [write](std::size_t offset, std::size_t, httplib::DataSink& sink) { return write(offset, sink); },
                    ended);
            } else {
                response.set_chunked_content_provider(
                    "application/octet-stream",
                    [write, size](std::size_t offset, httplib::DataSink& sink) {
                        // Without an announced length the server cannot tell where the body ends,
                        // so the provider must call done() itself or it would be asked for more
                        // forever.
                        if (offset >= size) {
                            sink.done();
                            return true;
                        }
                        return write(offset, sink);
                    },
                    ended);
            }
            break;
        }
        case Route::Dribbled: {
            const std::string path = request.path;
            response.set_content_provider(
                route.body.size(), "application/octet-stream",
                [this, route](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The first byte goes out at once and each later one waits for the interval: 5
                    // bytes at 200 ms take four waits, about 800 ms. wait_for returns the
                    // predicate's value, so true means the server is ending and the reply is
                    // abandoned.
                    if (offset > 0) {
                        std::unique_lock lock(mutex_);
                        if (released_.wait_for(lock, route.interval, [this] { return ending_; })) return false;
                    }
                    return sink.write(route.body.data() + offset, 1);
                },
                [this, path](bool) {
                    std::lock_guard lock(mutex_);
                    streamEnded_[path] = true;
                });
            break;
        }
        case Route::Stalled:
            response.set_content_provider(
                route.body.size(), "application/zip",
                [this, route](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset < route.cut) {
                        sink.write(route.body.data() + offset, std::min(length, route.cut - offset));
                        return true;
                    }
                    // The wait gives up the mutex, so other requests proceed, but this reply's
                    // thread stays here until the destructor sets ending_. The predicate also
                    // covers a flag set before the wait began.
                    std::unique_lock lock(mutex_);
                    released_.wait(lock, [this] { return ending_; });
                    return false;
                });
            break;
        }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Checked before thread_ starts, so the exception never unwinds past a running, unjoined
    // thread, which would terminate the program.
    check(port_ > 0, "bind");
    // The socket listens from the bind on, so requests queue until the
    // thread accepts them.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun.
    while (!server_->is_running()) std::this_thread::yield();
}

// The order matters: stalled and dribbled replies wait on released_, and the listening thread
// cannot finish while they do, so ending_ is set and signalled before stop() and join(). Joining
// here also ensures no handler still uses the maps and mutex when the members are destroyed.
UpdateServer::~UpdateServer() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    released_.notify_all();
    server_->stop();
    thread_.join();
}

QString UpdateServer::url(const std::string& path) const {
    // path follows the port directly, so it must begin with a slash. It is substituted last, so a
    // sequence such as %20 in it is not taken for a placeholder.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme_).arg(port_).arg(QString::fromStdString(path));
}

void UpdateServer::setRoute(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    // Only the route is replaced; the counters for the path carry on.
    routes_[path] = std::move(route);
}

void UpdateServer::serve(const std::string& path, std::string body, int status) {
    setRoute(path, Route{Route::Body, std::move(body), status, 0});
}

void UpdateServer::serveTruncated(const std::string& path, std::string body, std::size_t cut) {
    setRoute(path, Route{Route::Truncated, std::move(body), 200, cut});
}

void UpdateServer::serveStalled(const std::string& path, std::string body, std::size_t sent) {
    setRoute(path, Route{Route::Stalled, std::move(body), 200, sent});
}

void UpdateServer::serveDribbled(const std::string& path, std::string body, std::chrono::milliseconds interval) {
    Route route{Route::Dribbled, std::move(body), 200, 0};
    route.interval = interval;
    setRoute(path, std::move(route));
}

void UpdateServer::redirect(const std::string& path, const std::string& target) {
    // The target travels in the route's body field and is handed to set_redirect as given.
    setRoute(path, Route{Route::Redirect, target, 302, 0});
}

void UpdateServer::serveStream(const std::string& path, std::size_t size, bool announced) {
    // The body stays empty; the size travels in cut.
    setRoute(path, Route{Route::Stream, {}, 200, size, announced});
}

int UpdateServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // find() keeps the map unchanged for a path never requested, which operator[] would not.
    const auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::size_t UpdateServer::sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second;
}

// Stays true once set, even while a later request for the same path is running. Only stream and
// dribbled routes set it.
bool UpdateServer::streamEnded(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = streamEnded_.find(path);
    return it != streamEnded_.end() && it->second;
}

Signer::Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    check(key_ != nullptr, "Ed25519 key");
}

Signer::~Signer() { EVP_PKEY_free(key_); }

QByteArray Signer::publicKey() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    // size goes in as the buffer's capacity and comes back as the key's length.
    check(EVP_PKEY_get_raw_public_key(key_, raw, &size) == 1 && size == 32, "public key");
    return QByteArray(reinterpret_cast<const char*>(raw), 32);
}

std::string Signer::sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call
    // instead of piece by piece.
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, signature, &size,
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size()) == 1;
    // Freed before the check, so a failure that throws does not leak the context.
    EVP_MD_CTX_free(ctx);
    check(ok && size == 64, "signing");
    return std::string(reinterpret_cast<const char*>(signature), size);
}

bool Signer::writePrivateKey(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    // No cipher or passphrase is given, so the key is written unencrypted.
    const bool ok = PEM_write_PrivateKey(file, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the expression so that the file is closed even after a failed write;
    // it also reports errors from flushing buffered data.
    return std::fclose(file) == 0 && ok;
}

}  // namespace update_test
