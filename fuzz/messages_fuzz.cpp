// Every message record's reader, fed directly: the first byte names the
// record by its packet type (0: a DeviceInfo as a whole message), the rest
// is the payload as the engine hands it over once the packet is opened.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "fuzz/message_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const orvix::fuzz::ExactCopy payload(data + 1, size - 1);
    orvix::fuzz::checkRecord(data[0], payload.data(), payload.size());
    return 0;
}
