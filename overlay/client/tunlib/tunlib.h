// The adapter library's twelve entry points, as the client loads them at run
// time. The library (liborvixtun.so) serves a layer-3 adapter over the
// kernel's tun driver: an adapter is one tun interface, a session moves IP
// packets through two rings of the given capacity. Every call that can fail
// returns null and leaves the reason in errno.
#pragma once

#include <cstdint>

extern "C" {

struct OrvixTunAdapter;
struct OrvixTunSession;
using TunAdapterHandle = OrvixTunAdapter*;
using TunSessionHandle = OrvixTunSession*;

// A requested adapter identity; accepted for the calling convention, unused.
struct TunGuid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// Creates the tun interface of that name (UTF-16); null (errno EEXIST or
// EBUSY) when an interface of the name exists already.
TunAdapterHandle WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                     const TunGuid* requestedGuid);
// Attaches to an existing tun interface of that name; null (errno ENODEV)
// when there is none.
TunAdapterHandle WintunOpenAdapter(const char16_t* name);
// Releases the adapter; the interface goes away with its last user.
void WintunCloseAdapter(TunAdapterHandle adapter);
// Starts the packet session: capacity is each ring's size, a power of two
// from 128 KiB to 64 MiB. Brings the interface up.
TunSessionHandle WintunStartSession(TunAdapterHandle adapter, std::uint32_t capacity);
// Ends the session; every packet pointer it gave out becomes invalid.
void WintunEndSession(TunSessionHandle session);
// A descriptor that polls readable while packets wait; owned by the session.
int WintunGetReadWaitEvent(TunSessionHandle session);
// Takes one received packet (errno EAGAIN when none waits); the pointer
// stays valid until released or the session ends.
std::uint8_t* WintunReceivePacket(TunSessionHandle session, std::uint32_t* packetSize);
// Gives a received packet's ring slot back.
void WintunReleaseReceivePacket(TunSessionHandle session, const std::uint8_t* packet);
// A writable slot of that size (1 to 65535) in the send ring, or null.
std::uint8_t* WintunAllocateSendPacket(TunSessionHandle session, std::uint32_t packetSize);
// Hands an allocated slot to the kernel and frees it.
void WintunSendPacket(TunSessionHandle session, const std::uint8_t* packet);
// The library's version, major in the high 16 bits.
std::uint32_t WintunGetRunningDriverVersion(void);
// The adapter's identity: its interface index (0 when unknown).
void WintunGetAdapterLUID(TunAdapterHandle adapter, std::uint64_t* luid);

}  // extern "C"

namespace orvix {

// The pointer types of the entry points, for run-time lookup.
using TunCreateAdapterFn = decltype(&WintunCreateAdapter);
using TunOpenAdapterFn = decltype(&WintunOpenAdapter);
using TunCloseAdapterFn = decltype(&WintunCloseAdapter);
using TunStartSessionFn = decltype(&WintunStartSession);
using TunEndSessionFn = decltype(&WintunEndSession);
using TunGetReadWaitEventFn = decltype(&WintunGetReadWaitEvent);
using TunReceivePacketFn = decltype(&WintunReceivePacket);
using TunReleaseReceivePacketFn = decltype(&WintunReleaseReceivePacket);
using TunAllocateSendPacketFn = decltype(&WintunAllocateSendPacket);
using TunSendPacketFn = decltype(&WintunSendPacket);
using TunGetRunningDriverVersionFn = decltype(&WintunGetRunningDriverVersion);
using TunGetAdapterLuidFn = decltype(&WintunGetAdapterLUID);

// Largest IP packet that a tun interface carries.
inline constexpr std::uint32_t kMaxTunPacket = 0xFFFF;

}  // namespace orvix
