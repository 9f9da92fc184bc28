// The device's long-term X25519 identity, sealed in identity.key under the
// same machine-bound key as device.id.
#include <algorithm>

#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/sealed_file.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/x25519.h"

namespace orvix {
namespace {

constexpr std::string_view kIdentityFileName = "identity.key";
// The console tool accepts shorter files holding the private half alone.
constexpr std::size_t kConsoleMinSize = kSealedPrefixSize + 32 + kGcmTagSize;  // 68

bool headerAccepted(const Bytes& content, bool console) {
    if (console ? content.size() < kConsoleMinSize : content.size() != kIdentityFileSize)
        return false;
    return std::equal(kIdentityHeader.begin(), kIdentityHeader.begin() + 6, content.begin());
}

// The stored pair, or false when the sealed content does not hold one that
// belongs together.
bool openIdentity(const Bytes& key, const Bytes& content, bool console, X25519Key& pair) {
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
                x25519Core(pub, priv, base);
            } else {
                std::copy(plain.begin() + 32, plain.begin() + 64, pub.begin());
            }
            ok = x25519FromPair(priv, pub, pair);
        }
        secureWipe(priv.data(), priv.size());
    }
    secureWipe(plain.data(), plain.size());
    return ok;
}

}  // namespace

std::string Config::identityPath() const { return joinPath(stateDirectory(), kIdentityFileName); }

bool Config::loadOrCreateIdentity(std::array<std::uint8_t, 32>& privateKey,
                                  std::array<std::uint8_t, 32>& publicKey,
                                  std::string& error) const {
    const bool console = clientProgram() == ClientProgram::Console;
    const std::string path = identityPath();

    const std::string fingerprint = machineFingerprint();
    if (fingerprint.empty() && console) {
        error = "identity.key: no machine fingerprint available";
        return false;
    }

    Bytes content;
    std::string systemError;
    const ReadStatus read = readFileStatus(path, content, &systemError);
    if (read == ReadStatus::Failed) {
        // Never replace an identity we merely failed to read: peers have
        // pinned it and the pin files are sealed under it.
        error = "identity.key: " + systemError;
        return false;
    }
    if (read == ReadStatus::Ok && headerAccepted(content, console)) {
        const Bytes key = deviceFileKey(fingerprint);
        if (key.size() != 32) {
            error = "identity.key: ключ файла не выработан";
            return false;
        }
        X25519Key pair;
        if (openIdentity(key, content, console, pair)) {
            privateKey = pair.priv;
            publicKey = pair.Pub;
            pair.clear();
            return true;
        }
    }

    X25519Key pair;
    if (!x25519Generate(pair)) {
        error = "identity.key: X25519 недоступен";
        return false;
    }
    privateKey = pair.priv;
    publicKey = pair.Pub;

    const Bytes key = deviceFileKey(fingerprint);
    if (key.size() != 32) {
        pair.clear();
        error = "identity.key: ключ файла не выработан";
        return false;
    }
    Bytes plain(64);
    std::copy(pair.priv.begin(), pair.priv.end(), plain.begin());
    std::copy(pair.Pub.begin(), pair.Pub.end(), plain.begin() + 32);
    pair.clear();
    Bytes sealed;
    const bool sealedOk = sealStateFile(key, kIdentityHeader, plain, sealed);
    secureWipe(plain.data(), plain.size());
    if (!sealedOk) {
        error = "identity.key: не удалось запечатать";
        return false;
    }

    ensureDir(stateDirectory());
    switch (replaceFile(path, sealed)) {
        case ReplaceResult::Ok:
            return true;
        case ReplaceResult::WriteFailed:
            error = "identity.key: could not write " + path + ".tmp";
            return false;
        case ReplaceResult::InstallFailed:
            error = "identity.key: could not install " + path;
            return false;
    }
    return false;
}

}  // namespace orvix
