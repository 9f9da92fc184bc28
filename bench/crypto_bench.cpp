// Prints the cost of the per-packet Session against a bare OpenSSL
// AES-256-GCM loop on the same buffers, and of our X25519 against OpenSSL's,
// measured side by side in one run, with the machine's load and the goals.
// Not a test: it reports figures; a measured operation that failed (a
// packet not opened, an agreement not made) leaves it without figures.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include <openssl/evp.h>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/x25519.h"
#include "bench/bench_goal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketSize = 1200;

// Runs `body` in rounds until at least `seconds` have passed; returns the
// operations per second.
double perSecond(const std::function<void()>& body, double seconds) {
    std::size_t ops = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 64; ++i) body();
        ops += 64;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return static_cast<double>(ops) / elapsed.count();
}

struct Pair {
    double ours;
    double theirs;
};

// Warms both paths, then measures them alternately so that frequency
// changes and neighbouring load hit both alike.
Pair sideBySide(const std::function<void()>& ours, const std::function<void()>& theirs) {
    perSecond(ours, 0.2);
    perSecond(theirs, 0.2);
    Pair sum{0, 0};
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; ++i) {
        sum.ours += perSecond(ours, 0.5);
        sum.theirs += perSecond(theirs, 0.5);
    }
    return {sum.ours / kRounds, sum.theirs / kRounds};
}

bool check(bool ok, const char* what) {
    if (!ok) bench::refuse("crypto_bench", std::string(what) + " failed");
    return ok;
}

}  // namespace

int main() {
    using namespace orvix;
    const Bytes key(32, 0x42);
    Bytes plain(kPacketSize, 0xa5);
    volatile bool allOk = true;
    bench::printLoad("before");

    // Session encrypt + decrypt of one 1200-byte packet.
    Session tx, rx;
    if (!check(tx.init(key) && rx.init(key), "session init")) return 1;
    Bytes opened;
    const Header base = newHeader(TypeDatagram, 0x5450849b, 0x020000000001, 0x020000000002);
    auto sessionRound = [&] {
        Header h = base;
        const Bytes sealed = tx.encrypt(h, plain.data(), plain.size());
        if (!rx.decrypt(h, sealed.data(), sealed.size(), opened)) allOk = false;
    };

    // The same work straight on one OpenSSL context, keyed once.
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(enc, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
    Bytes aad = marshalHeader(base);
    Bytes cipher(kPacketSize), back(kPacketSize);
    unsigned char iv[12] = {1, 2, 3, 4};
    unsigned char tag[16];
    std::uint64_t seq = 0;
    auto bareRound = [&] {
        ++seq;
        std::memcpy(iv + 4, &seq, 8);
        int n = 0;
        EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(enc, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(enc, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(enc, cipher.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
        EVP_DecryptUpdate(dec, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(dec, back.data(), &n, cipher.data(), static_cast<int>(cipher.size()));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(dec, back.data() + n, &n) != 1) allOk = false;
    };

    const auto [session, bare] = sideBySide(sessionRound, bareRound);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    // Both loops really sealed and opened the packet.
    if (!check(opened == plain, "the session's opened packet") ||
        !check(Bytes(back.begin(), back.end()) == plain, "the bare loop's opened packet"))
        return 1;

    // X25519 agreement: ours (including the SHA-1 of the result) against
    // OpenSSL's derive on a context prepared once.
    X25519Key ours, peer;
    if (!check(x25519Generate(ours) && x25519Generate(peer), "x25519 generate")) return 1;
    Bytes shared;
    auto ourAgreement = [&] {
        if (!x25519Shared(ours, peer.Pub, shared)) allOk = false;
    };
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ours.priv.data(), 32);
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.Pub.data(), 32);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(mine, nullptr);
    if (!check(derive != nullptr && EVP_PKEY_derive_init(derive) == 1 &&
                   EVP_PKEY_derive_set_peer(derive, theirs) == 1,
               "openssl x25519 set-up"))
        return 1;
    unsigned char raw[32];
    auto sslAgreement = [&] {
        std::size_t len = sizeof raw;
        if (EVP_PKEY_derive(derive, raw, &len) != 1) allOk = false;
    };
    const auto [ourX, sslX] = sideBySide(ourAgreement, sslAgreement);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    // Both made the same secret (ours hands on its SHA-1).
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!check(EVP_Digest(raw, sizeof raw, digest, &digestLength, EVP_sha1(), nullptr) == 1 &&
                   shared == Bytes(digest, digest + digestLength),
               "the agreements' secrets"))
        return 1;

    if (!check(allOk, "a measured operation")) return 1;

    const double sessionRatio = bare / session;  // cost ratio: time per op
    const double x25519Ratio = sslX / ourX;
    std::printf("AES-256-GCM, %zu-byte packet, encrypt + decrypt:\n", kPacketSize);
    std::printf("  Session          %12.0f packets/s\n", session);
    std::printf("  bare OpenSSL     %12.0f packets/s\n", bare);
    std::printf("  cost ratio       %12.2f\n", sessionRatio);
    std::printf("X25519 agreement:\n");
    std::printf("  x25519Shared     %12.0f /s\n", ourX);
    std::printf("  OpenSSL derive   %12.0f /s\n", sslX);
    std::printf("  cost ratio       %12.2f\n", x25519Ratio);
    bench::goal("Session's cost per packet / bare OpenSSL's", sessionRatio, bench::Bound::AtMost, 1.30);
    bench::goal("x25519Shared's cost / OpenSSL derive's", x25519Ratio, bench::Bound::AtMost, 2.00);
    bench::printLoad("after");
    return 0;
}
