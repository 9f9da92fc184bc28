// The device id: derived from the hardware serial, else a random id kept in
// the sealed device.id of the state directory.
#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/client/sealed_file.h"
#include "overlay/client/text.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/ids.h"

namespace orvix {
namespace {

constexpr std::string_view kDeviceFileName = "device.id";
// The largest 48-bit value, 0xFFFFFFFFFFFF; an id has the six bytes of a MAC address.
constexpr std::uint64_t kMaxDeviceId = (std::uint64_t{1} << 48) - 1;

// 0x02 followed by the first five bytes of SHA-256(label | serial).
std::uint64_t serialDeviceId(const std::string& serial) {
    // The label in front keeps this hash apart from a plain hash of the serial. A digest beginning
    // 11 22 33 44 55 gives 0x021122334455. The leading 0x02 means a derived id is never 0, which
    // leaves 0 free to signal failure.
    std::string input(deploy::kSerialLabel);
    input += serial;
    const Bytes d = sha256(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (d.size() != 32) return 0;
    return std::uint64_t{0x02} << 40 | std::uint64_t{d[0]} << 32 | std::uint64_t{d[1]} << 24 |
           std::uint64_t{d[2]} << 16 | std::uint64_t{d[3]} << 8 | d[4];
}

}  // namespace

std::string Config::deviceIdPath() const { return joinPath(stateDirectory(), kDeviceFileName); }

std::uint64_t Config::loadOrCreateDeviceId(std::string& notice, std::string& error) const {
    notice.clear();
    error.clear();
    // The console tool gives up when the state directory or the fingerprint is unavailable, while
    // the station carries on; the wording of write errors differs as well.
    const bool console = clientProgram() == ClientProgram::Console;

    // A serial settles the matter: device.id is neither read nor written, so the same hardware
    // gets the same id even after the state directory is lost. A failed hash is reported rather
    // than replaced by a random id.
    if (const std::string serial = hardwareSerial(); !serial.empty()) {
        const std::uint64_t id = serialDeviceId(serial);
        if (id == 0) error = "device.id: could not hash the hardware serial";
        return id;
    }

    std::string systemError;
    if (!ensureDir(stateDirectory(), &systemError) && console) {
        error = "state dir: " + systemError;
        return 0;
    }
    const std::string fingerprint = machineFingerprint();
    if (fingerprint.empty()) {
        if (console) {
            error = "device identity: no machine fingerprint available";
            return 0;
        }
        notice = "device.id: no machine fingerprint available; a new identity was generated";
    }
    // The key rests on the machine fingerprint, so a device.id copied from another machine fails
    // to open and is handled as rejected below.
    const Bytes key = deviceFileKey(fingerprint);
    const std::string path = deviceIdPath();

    Bytes content;
    switch (readFileStatus(path, content, &systemError)) {
        case ReadStatus::Ok: {
            std::uint64_t stored = 0;
            std::string reason;
            if (openDeviceId(key, content, stored, reason)) {
                // The first byte tells the older format from the current one, and is looked at
                // only after the content has opened.
                if (content[0] == kIdHeaderLegacy[0]) {
                    // Carry the id over into the current format; if that
                    // fails the old file stays and the next run tries again.
                    Bytes resealed;
                    if (sealDeviceId(key, stored, resealed) &&
                        replaceFile(path, resealed) == ReplaceResult::Ok)
                        notice = "device.id: identity re-sealed under the Orvix format";
                }
                return stored;
            }
            bool plaintextId = false;
            const std::string text = trim(std::string(content.begin(), content.end()));
            // Called for its flag alone. Content that reads as a plain address gets a clearer
            // reason in the notice, but its value is not adopted.
            parseMac(text, &plaintextId);
            if (plaintextId)
                reason = "legacy plaintext format (the old identity cannot be carried over)";
            notice = "device.id rejected: " + reason + "; a new identity was generated";
            break;
        }
        // A missing file and a rejected one both go on to make a new id below.
        case ReadStatus::Missing:
            break;
        case ReadStatus::Failed:
            // Replacing a file we merely failed to read would throw away the
            // device's identity over a passing fault.
            error = "device.id: " + systemError;
            return 0;
    }

    const std::uint64_t id = randomMac();
    // Zero must be refused, since callers read it as failure; the upper bound keeps the id within
    // 48 bits.
    if (id < 1 || id > kMaxDeviceId) {
        error = "device.id: random identity generation failed";
        return 0;
    }
    Bytes sealed;
    if (!sealDeviceId(key, id, sealed)) {
        error = "device.id: could not seal the identity file";
        return 0;
    }
    // The new id is returned only once it is stored. Handing out an unstored one would give the
    // device a different identity on its next start.
    switch (replaceFile(path, sealed, &systemError)) {
        case ReplaceResult::Ok:
            return id;
        case ReplaceResult::WriteFailed:
            error = console ? "persist device id: " + systemError
                            : "device.id: could not write " + path + ".tmp";
            return 0;
        // The station's two messages name different files: the .tmp file when writing failed, the
        // final path when putting it in place failed.
        case ReplaceResult::InstallFailed:
            error = console ? "persist device id: " + systemError
                            : "device.id: could not install " + path;
            return 0;
    }
    return 0;
}

}  // namespace orvix
