// An adapter library of the wrong version: every entry point but the
// driver-version query, which the loader must still insist on.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* WintunCreateAdapter(const char16_t*, const char16_t*, const void*) { return nullptr; }
EXPORT void* WintunOpenAdapter(const char16_t*) { return nullptr; }
EXPORT void WintunCloseAdapter(void*) {}
EXPORT void* WintunStartSession(void*, std::uint32_t) { return nullptr; }
EXPORT void WintunEndSession(void*) {}
EXPORT int WintunGetReadWaitEvent(void*) { return -1; }
EXPORT std::uint8_t* WintunReceivePacket(void*, std::uint32_t*) { return nullptr; }
EXPORT void WintunReleaseReceivePacket(void*, const std::uint8_t*) {}
EXPORT std::uint8_t* WintunAllocateSendPacket(void*, std::uint32_t) { return nullptr; }
EXPORT void WintunSendPacket(void*, const std::uint8_t*) {}
EXPORT void WintunGetAdapterLUID(void*, std::uint64_t* luid) { *luid = 0; }
