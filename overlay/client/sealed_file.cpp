/*
 * Seals and opens two small state files, one holding a device id and the other an X25519 key pair.
 * The sealing side lays out a fixed-size plaintext and hands it to sealStateFile. The opening side
 * checks size and header, lets openStateFile authenticate and decrypt, and then validates the
 * payload before setting the caller's result. Which client program is running changes the wording
 * of the errors and, for identity files, which contents are accepted.
 */
#include "overlay/client/sealed_file.h"

#include <algorithm>

#include "overlay/client/client_program.h"
#include "overlay/protocol/aead.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"

namespace orvix {
namespace {

// The highest id accepted, 281474976710655. sealDeviceId packs whatever it is given, so keeping
// ids from 1 to this limit is up to its caller; openDeviceId refuses others.
constexpr std::uint64_t kMaxDeviceId = (std::uint64_t{1} << 48) - 1;
// The console tool accepts shorter identity files holding the private half alone.
constexpr std::size_t kConsoleIdentityMinSize = kSealedPrefixSize + 32 + kGcmTagSize;  // 68

// Reads four bytes without looking at the length, so the caller must have checked the size first.
bool headerMagicIs(const Bytes& content, const SealedHeader& header) {
    return std::equal(header.begin(), header.begin() + 4, content.begin());
}

std::string hexValue(std::uint64_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // Digits are put in front as they are found: 0x1F gives "f", then "1f". Testing at the end of
    // the loop makes zero come out as "0x0" rather than a bare prefix.
    do {
        digits.insert(digits.begin(), kHex[v & 0x0F]);
        v >>= 4;
    } while (v);
    return "0x" + digits;
}

}  // namespace

Bytes deviceFileKey(const std::string& fingerprint) {
    const Bytes ikm(fingerprint.begin(), fingerprint.end());
    const Bytes salt(deploy::kDeviceFileSalt.begin(), deploy::kDeviceFileSalt.end());
    Bytes key = deriveKey(ikm, salt, deploy::kDeviceFileInfo, 32);
    if (key.size() != 32) return {};
    return key;
}

bool sealStateFile(const Bytes& key, const SealedHeader& header, const Bytes& plaintext,
                   Bytes& out) {
    if (key.size() != 32) return false;
    const Bytes nonce = randomBytes(kSealedNonceSize);
    if (nonce.size() != kSealedNonceSize) return false;
    const Bytes sealed =
        sealAead(key, nonce, header.data(), header.size(), plaintext.data(), plaintext.size());
    // The result is the ciphertext, as long as the plaintext, plus the 16-byte tag. An 8-byte id
    // gives 24 bytes here and 8 + 12 + 24 = 44 in the file.
    if (sealed.size() != plaintext.size() + kGcmTagSize) return false;
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed.begin(), sealed.end());
    out = std::move(file);
    return true;
}

bool openStateFile(const Bytes& key, const Bytes& content, Bytes& plaintext) {
    // At least 20 + 16 = 36 bytes are needed; with fewer, the nonce range could run past the end
    // and the subtraction below could wrap around.
    if (content.size() < kSealedPrefixSize + kGcmTagSize) return false;
    const Bytes nonce(content.begin() + kSealedHeaderSize, content.begin() + kSealedPrefixSize);
    // Authenticating the header bytes found in the file, not a constant, is what lets files with
    // either device magic open through this one function.
    return openAead(key, nonce, content.data(), kSealedHeaderSize,
                    content.data() + kSealedPrefixSize, content.size() - kSealedPrefixSize,
                    plaintext);
}

bool sealDeviceId(const Bytes& key, std::uint64_t id, Bytes& out) {
    Bytes plaintext(8);
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so id 0x0102 ends in the
    // bytes 01 02. openDeviceId reads them back in the same order.
    for (int i = 0; i < 8; ++i) plaintext[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    Bytes file;
    if (!sealStateFile(key, kIdHeader, plaintext, file) || file.size() != kDeviceFileSize)
        return false;
    out = std::move(file);
    return true;
}

bool openDeviceId(const Bytes& key, const Bytes& content, std::uint64_t& id, std::string& error) {
    const bool console = clientProgram() == ClientProgram::Console;
    const std::string product = console ? "ORVIX" : "Orvix";
    // This must stay first, since the header checks below index content without testing its
    // length.
    if (content.size() != kDeviceFileSize) {
        error = "not a " + product + " identity file (" + std::to_string(content.size()) +
                " bytes)";
        return false;
    }
    if (!headerMagicIs(content, kIdHeader) && !headerMagicIs(content, kIdHeaderLegacy)) {
        error = "not a " + product + " identity file (bad magic)";
        return false;
    }
    // Version, algorithm and reserved bytes are checked before decryption, so that an unsupported
    // file gets its own message instead of a general authentication failure.
    if (content[4] != 1) {
        error = "unsupported format version " + std::to_string(content[4]);
        return false;
    }
    if (content[5] != 1) {
        error = "unsupported algorithm " + std::to_string(content[5]);
        return false;
    }
    if (content[6] != 0 || content[7] != 0) {
        error = "reserved header bytes are set";
        return false;
    }
    if (key.size() != 32) {
        error = console ? "device.id: key must be 32 bytes" : "key derivation failed";
        return false;
    }
    Bytes plaintext;
    // A wrong key and altered bytes fail the same tag check and cannot be told apart, so the
    // message names both causes.
    if (!openStateFile(key, content, plaintext)) {
        error = "authentication failed (file modified or copied from another machine)";
        return false;
    }
    if (plaintext.size() != 8) {
        error = "invalid identity payload";
        return false;
    }
    std::uint64_t value = 0;
    for (std::uint8_t b : plaintext) value = value << 8 | b;
    if (value < 1 || value > kMaxDeviceId) {
        error = console ? "invalid identity value " + hexValue(value) : "invalid identity value";
        return false;
    }
    id = value;
    return true;
}

bool sealIdentityFile(const Bytes& key, const X25519Key& pair, Bytes& out) {
    Bytes plain(64);
    std::copy(pair.priv.begin(), pair.priv.end(), plain.begin());
    std::copy(pair.Pub.begin(), pair.Pub.end(), plain.begin() + 32);
    Bytes file;
    const bool sealed = sealStateFile(key, kIdentityHeader, plain, file);
    // The plain copy of the private half is wiped before the result is tested, so the failure
    // return leaves none behind in this buffer either.
    secureWipe(plain.data(), plain.size());
    if (!sealed || file.size() != kIdentityFileSize) return false;
    out = std::move(file);
    return true;
}

bool openIdentityFile(const Bytes& key, const Bytes& content, X25519Key& pair) {
    const bool console = clientProgram() == ClientProgram::Console;
    // The size test also guarantees the bytes that the header comparison below reads.
    if (console ? content.size() < kConsoleIdentityMinSize : content.size() != kIdentityFileSize)
        return false;
    // Compares magic, version and algorithm. The two reserved bytes are not compared, but they are
    // still covered by the tag as part of the additional data.
    if (!std::equal(kIdentityHeader.begin(), kIdentityHeader.begin() + 6, content.begin()))
        return false;
    if (key.size() != 32) return false;
    Bytes plain;
    const bool opened = openStateFile(key, content, plain) &&
                        (console ? plain.size() >= 32 : plain.size() == 64);
    bool ok = false;
    if (opened) {
        X25519Bytes priv{}, pub{};
        std::copy(plain.begin(), plain.begin() + 32, priv.begin());
        if (std::any_of(priv.begin(), priv.end(), [](std::uint8_t b) { return b != 0; })) {
            if (console) {
                // Rebuilt from the private half; a stored public half is not used.
                X25519Bytes base{9};
                // Multiplying the X25519 base point, 9, by the private half gives the public half
                // that belongs to it.
                x25519Core(pub, priv, base);
            } else {
                std::copy(plain.begin() + 32, plain.begin() + 64, pub.begin());
            }
            ok = x25519FromPair(priv, pub, pair);
        }
        secureWipe(priv.data(), priv.size());
    }
    // Failures after decryption are carried in ok rather than returned early, so that the wipes of
    // priv and plain are reached on those paths too.
    secureWipe(plain.data(), plain.size());
    return ok;
}

}  // namespace orvix
