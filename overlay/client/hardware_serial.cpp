// The hardware serial (baseboard serial, system UUID, keyed machine id) and
// the machine fingerprint, from the sources of hardware_linux.cpp.
#include <array>
#include <cstdio>

#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/hardware_sources.h"
#include "overlay/client/text.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/hex_text.h"

namespace orvix {
namespace {

constexpr std::size_t kSmbiosHeaderSize = 8;
constexpr std::uint8_t kTypeSystem = 1;
constexpr std::uint8_t kTypeBaseboard = 2;

// Values that board makers leave in the firmware instead of a serial.
constexpr std::array<std::string_view, 15> kPlaceholders = {
    "",        "0",       "oem",           "none",           "invalid",
    "unknown", "not specified", "default string", "system serial number",
    "to be filled by o.e.m.", "123456789", "mb-1234567890", "x.x.x.x",
    "n/a",     "not applicable"};

bool isStationPadding(char c) { return c == '\0' || c == '\t' || c == ' '; }

bool isConsolePadding(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The station drops trailing NUL, tab and space and leading space and tab
// (keeping line breaks); the console tool drops every surrounding white
// space character and NUL.
std::string serialTrim(std::string text) {
    if (clientProgram() == ClientProgram::Console) {
        std::size_t b = 0, e = text.size();
        while (b < e && isConsolePadding(text[b])) ++b;
        while (e > b && isConsolePadding(text[e - 1])) --e;
        return text.substr(b, e - b);
    }
    while (!text.empty() && isStationPadding(text.back())) text.pop_back();
    std::size_t b = 0;
    while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
    return text.substr(b);
}

bool hwSerialJunk(const std::string& text) {
    std::string lowered = serialTrim(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    for (std::string_view p : kPlaceholders)
        if (lowered == p) return true;
    return false;
}

// String number `index` (1-based) of a structure's string area
// [begin, end); empty when it is 0 or beyond the area.
std::string smbiosString(const std::uint8_t* t, std::size_t begin, std::size_t end,
                         std::uint8_t index) {
    if (index == 0) return {};
    std::size_t pos = begin;
    for (std::uint8_t i = 1; i < index; ++i) {
        while (pos < end && t[pos] != 0) ++pos;
        if (pos >= end) return {};
        ++pos;  // past this string's NUL
    }
    if (pos >= end) return {};
    std::size_t stop = pos;
    while (stop < end && t[stop] != 0) ++stop;
    return std::string(reinterpret_cast<const char*>(t + pos), stop - pos);
}

std::string formatUuid(const std::uint8_t* s) {
    // The first three fields are stored little-endian.
    char buf[37];
    std::snprintf(buf, sizeof buf,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", s[11],
                  s[10], s[9], s[8], s[13], s[12], s[15], s[14], s[16], s[17], s[18], s[19], s[20],
                  s[21], s[22], s[23]);
    return buf;
}

struct SmbiosIds {
    std::string boardSerial;
    std::string uuid;
};

// Walks the structure table after the 8-byte header, bounds-checked at
// every step, and collects the first usable baseboard serial and UUID.
SmbiosIds walkSmbios(const Bytes& data) {
    SmbiosIds ids;
    if (data.size() <= kSmbiosHeaderSize) return ids;
    const std::uint8_t* t = data.data() + kSmbiosHeaderSize;
    const std::size_t len = data.size() - kSmbiosHeaderSize;
    bool boardFound = false;
    std::size_t pos = 0;
    while (pos + 4 <= len) {
        const std::uint8_t type = t[pos];
        const std::uint8_t formatted = t[pos + 1];
        if (formatted < 4 || pos + formatted > len) break;
        const std::size_t areaBegin = pos + formatted;
        std::size_t pair = len;  // first NUL of the closing NUL pair
        for (std::size_t j = areaBegin; j + 1 < len; ++j) {
            if (t[j] == 0 && t[j + 1] == 0) {
                pair = j;
                break;
            }
        }
        const std::size_t areaEnd = pair == len ? len : pair + 1;

        if (type == kTypeBaseboard && !boardFound && formatted >= 8) {
            ids.boardSerial = serialTrim(smbiosString(t, areaBegin, areaEnd, t[pos + 7]));
            boardFound = !ids.boardSerial.empty();
        }
        if (type == kTypeSystem && ids.uuid.empty() && formatted >= 24) {
            bool allZero = true, allOnes = true;
            for (std::size_t k = 8; k < 24; ++k) {
                allZero = allZero && t[pos + k] == 0x00;
                allOnes = allOnes && t[pos + k] == 0xFF;
            }
            if (!allZero && !allOnes) ids.uuid = formatUuid(t + pos);
        }

        if (pair == len) break;  // no end of the string set: nothing follows
        const std::size_t next = pair + 2;
        if (next <= pos || next > len || len - next < 4) break;
        pos = next;
    }
    return ids;
}

// The last-resort serial: an HMAC keyed by the machine id, so that the id
// itself, which machine-id(5) asks to keep private, never reaches the
// coordinator.
std::string machineIdSerial(const std::string& id) {
    const Bytes key(id.begin(), id.end());
    const auto& label = deploy::kMachineSerialLabel;
    const Bytes mac = hmacSha256(key, reinterpret_cast<const std::uint8_t*>(label.data()),
                                 label.size());
    return hexText(mac.data(), mac.size());
}

std::string hwSerialImpl() {
    Bytes data;
    SmbiosIds ids;
    if (readSmbiosData(data)) ids = walkSmbios(data);
    if (!hwSerialJunk(ids.boardSerial)) return ids.boardSerial;
    if (!hwSerialJunk(ids.uuid)) return ids.uuid;
    std::string id = readMachineId();
    if (clientProgram() == ClientProgram::Station) id = serialTrim(id);
    if (id.empty()) return {};
    return machineIdSerial(id);
}

}  // namespace

std::string Config::hardwareSerial() { return hwSerialImpl(); }

std::string machineId() { return readMachineId(); }

std::string machineFingerprint() {
    std::string id = readMachineId();
    if (clientProgram() == ClientProgram::Station) id = trim(id);
    if (!id.empty()) return std::string(deploy::kFingerprintMachinePrefix) + id;
    const std::string host = trim(readHostName());
    if (!host.empty()) return std::string(deploy::kFingerprintHostPrefix) + host;
    return {};
}

}  // namespace orvix
