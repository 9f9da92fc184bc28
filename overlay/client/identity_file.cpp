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

}  // namespace

std::string Config::identityPath() const { return joinPath(stateDirectory(), kIdentityFileName); }

// Tries the stored pair first. A missing file, or one that does not open under the current key,
// leads to a new pair that takes its place, while a failed read ends the call. The key outputs are
// set before the new pair is stored, so a caller may use them only on true.
bool Config::loadOrCreateIdentity(std::array<std::uint8_t, 32>& privateKey,
                                  std::array<std::uint8_t, 32>& publicKey,
                                  std::string& error) const {
    const bool console = clientProgram() == ClientProgram::Console;
    const std::string path = identityPath();

    const std::string fingerprint = machineFingerprint();
    // Only the console stops on an empty fingerprint. Otherwise it goes on to deviceFileKey, and
    // the size check before sealing ends the call if no 32-byte key comes back.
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
    if (read == ReadStatus::Ok) {
        X25519Key pair;
        if (openIdentityFile(deviceFileKey(fingerprint), content, pair)) {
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
    Bytes sealed;
    const bool sealedOk = sealIdentityFile(key, pair, sealed);
    // Sealing needs the pair, so this is the earliest point to clear it; doing so before the
    // result is tested covers both outcomes.
    pair.clear();
    if (!sealedOk) {
        error = "identity.key: не удалось запечатать";
        return false;
    }

    // The result is not needed: if the directory is still absent, the temporary file cannot be
    // opened and WriteFailed reports it.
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
