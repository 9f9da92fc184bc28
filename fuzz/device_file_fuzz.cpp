// The sealed device.id file as it is read from the state directory. The
// first input byte chooses the reading program (bit 0: the console tool)
// and whether the rest is the file itself (bit 1 clear) or the plaintext
// that a correctly sealed file holds (bit 1 set: the target seals it under
// the machine's file key, with the header that bit 2 names), so that the
// checks behind the authentication are reached too.
//
// What must hold: a refusal always carries its reason and leaves the id
// alone; an accepted file yields a valid 48-bit id, and every correctly
// sealed valid id is accepted as it was stored.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "overlay/client/client_program.h"
#include "overlay/client/config.h"
#include "overlay/client/sealed_file.h"
#include "overlay/protocol/bytes.h"

namespace {

using namespace orvix;

constexpr std::uint64_t kSentinel = 0xFEEDFACECAFEBEEF;
constexpr std::uint64_t kMaxDeviceId = (std::uint64_t{1} << 48) - 1;

const Bytes& fileKey() {
    static const Bytes key = deviceFileKey(machineFingerprint());
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    setClientProgram(mode & 1 ? ClientProgram::Console : ClientProgram::Station);
    const Bytes rest(data + 1, data + size);
    FUZZ_CHECK(fileKey().size() == 32);

    Bytes content = rest;
    const bool sealedHere = mode & 2;
    if (sealedHere) {
        content.clear();
        FUZZ_CHECK(sealStateFile(fileKey(), mode & 4 ? kIdHeaderLegacy : kIdHeader, rest, content));
    }

    std::uint64_t id = kSentinel;
    std::string error;
    if (!openDeviceId(fileKey(), content, id, error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(id == kSentinel);
        if (sealedHere && rest.size() == 8) {
            std::uint64_t value = 0;
            for (std::uint8_t b : rest) value = value << 8 | b;
            FUZZ_CHECK(value == 0 || value > kMaxDeviceId);
        }
        return 0;
    }
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(id >= 1 && id <= kMaxDeviceId);
    FUZZ_CHECK(content.size() == kDeviceFileSize);
    if (sealedHere) {
        FUZZ_CHECK(rest.size() == 8);
        std::uint64_t value = 0;
        for (std::uint8_t b : rest) value = value << 8 | b;
        FUZZ_CHECK(id == value);
    }
    return 0;
}
