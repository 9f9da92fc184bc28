// Device ids and IPv4 texts as users and coordinators write them: a MAC
// given on the command line, dotted quads and networks from the
// coordinator's replies and the configuration. Every text that parses must
// format back to a text that parses to the same value; every refusal must
// say so.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/ids.h"

namespace {

using namespace orvix;

bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

void checkMac(std::string_view text) {
    bool ok = true;
    const std::uint64_t id = parseMac(text, &ok);
    if (!ok) {
        FUZZ_CHECK(id == 0);
    } else {
        FUZZ_CHECK(id >> 48 == 0);
        const std::string written = formatMac(id);
        FUZZ_CHECK(written.size() == 17);
        bool again = false;
        FUZZ_CHECK(parseMac(written, &again) == id && again);
        FUZZ_CHECK(macFromBytes(macBytes(id)) == id);
    }
    FUZZ_CHECK(parseMac(text) == id);

    // The console's reading is the plain one after trimming, with a reason
    // exactly when it fails.
    std::string error;
    bool consoleOk = true;
    const std::uint64_t consoleId = parseMacWithReason(text, error, &consoleOk);
    bool plainOk = true;
    const std::uint64_t plainId = parseMac(trimmed(text), &plainOk);
    FUZZ_CHECK(consoleOk == plainOk && consoleId == plainId);
    FUZZ_CHECK(consoleOk == error.empty());
    if (!consoleOk) FUZZ_CHECK(error.rfind("orvix: invalid MAC \"", 0) == 0);
}

void checkIpv4(std::string_view text) {
    std::uint32_t ip = 0x12345678;
    if (!parseIpv4(text, ip)) return;
    std::uint32_t again = 0;
    FUZZ_CHECK(parseIpv4(uintToIp(ip), again) && again == ip);
}

void checkCidr(std::string_view text) {
    std::uint32_t network = 0;
    int prefix = -1;
    const bool loose = parseCidr(text, network, prefix);
    if (loose) {
        FUZZ_CHECK(prefix >= 0 && prefix <= 32);
        FUZZ_CHECK((network & ~maskForPrefix(prefix)) == 0);
        // The network in its plain form is one that both readers accept.
        const std::string plain = uintToIp(network) + "/" + std::to_string(prefix);
        std::uint32_t n2 = 0;
        int p2 = -1;
        FUZZ_CHECK(parseCidrStrict(plain, n2, p2) && n2 == network && p2 == prefix);
        std::uint32_t maskIp = 0;
        FUZZ_CHECK(parseIpv4(dottedMask(prefix), maskIp) && maskIp == maskForPrefix(prefix));
    }
    std::uint32_t strictNetwork = 0;
    int strictPrefix = -1;
    if (parseCidrStrict(text, strictNetwork, strictPrefix)) {
        FUZZ_CHECK(loose);
        FUZZ_CHECK(strictNetwork == network && strictPrefix == prefix);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const orvix::fuzz::ExactCopy copy(data, size);
    const std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
    checkMac(text);
    checkIpv4(text);
    checkCidr(text);
    return 0;
}
