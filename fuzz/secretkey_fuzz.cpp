// The network key text as a user types it or a key file holds it: the
// decoder must refuse cleanly (one of its texts, the record untouched) or
// give a record that encodes and decodes back to itself. The same input,
// split at its first '/', is also handed to the encoder as address and
// password.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/secretkey.h"

namespace {

using namespace orvix;

bool isLowerHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key text without white space and in lower case, as the decoder reads it.
std::string cleaned(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || (c >= 9 && c <= 13)) continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void checkDecode(std::string_view text) {
    const SecretKey sentinel{"sentinel", "sentinel"};
    SecretKey key = sentinel;
    std::string error = "sentinel";
    if (!decodeSecretKey(text, key, error)) {
        FUZZ_CHECK(key.Address == sentinel.Address && key.Password == sentinel.Password);
        FUZZ_CHECK(error == "not a hex string" || error == "not 18 hex characters" ||
                   error == "address is 0.0.0.0" || error == "checksum mismatch");
        return;
    }
    FUZZ_CHECK(error.empty());
    std::uint32_t ip = 0;
    FUZZ_CHECK(parseIpv4(key.Address, ip));
    FUZZ_CHECK(ip != 0 && uintToIp(ip) == key.Address);
    FUZZ_CHECK(key.Password.size() == JoinPasswordLen && isLowerHex(key.Password));
    FUZZ_CHECK(key.dialAddress() == key.Address + ":3457");

    std::string again;
    FUZZ_CHECK(encodeSecretKey(key, again, error));
    SecretKey back;
    FUZZ_CHECK(decodeSecretKey(again, back, error));
    FUZZ_CHECK(back.Address == key.Address && back.Password == key.Password);

    // A key that was already in the current layout comes back as typed,
    // apart from white space and case.
    const std::string typed = cleaned(text);
    const std::vector<std::uint8_t> b = hexBytes(typed);
    FUZZ_CHECK(b.size() == 9);
    if (secretKeyCrc8(b.data() + 1, 8) == b[0]) FUZZ_CHECK(again == typed);
}

void checkEncode(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return;
    const SecretKey given{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    std::string key = "untouched";
    std::string error;
    if (!encodeSecretKey(given, key, error)) {
        FUZZ_CHECK(key == "untouched");
        FUZZ_CHECK(error == "address must be an IPv4 address" ||
                   error == "password must be eight hex characters");
        return;
    }
    FUZZ_CHECK(key.size() == secretKeyLen && isLowerHex(key));
    SecretKey back;
    FUZZ_CHECK(decodeSecretKey(key, back, error));
    FUZZ_CHECK(back.Address == given.Address);
    FUZZ_CHECK(back.Password == lowered(given.Password));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvix::fuzz::ExactCopy copy(data, size);
    const std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
    checkDecode(text);
    checkEncode(text);
    return 0;
}
