// Finding the adapter library at run time and taking its twelve entry
// points; the adapter object keeps what this returns.
#pragma once

#include <string>

#include "overlay/client/tunlib/tunlib.h"

namespace orvix {

// File name of the adapter library, beside the programs.
inline constexpr const char* kTunLibraryName = "liborvixtun.so";

// The library's entry points, in the order they are resolved.
struct TunEntryPoints {
    TunCreateAdapterFn createAdapter = nullptr;
    TunOpenAdapterFn openAdapter = nullptr;
    TunCloseAdapterFn closeAdapter = nullptr;
    TunStartSessionFn startSession = nullptr;
    TunEndSessionFn endSession = nullptr;
    TunGetReadWaitEventFn getReadWaitEvent = nullptr;
    TunReceivePacketFn receivePacket = nullptr;
    TunReleaseReceivePacketFn releaseReceivePacket = nullptr;
    TunAllocateSendPacketFn allocateSendPacket = nullptr;
    TunSendPacketFn sendPacket = nullptr;
    TunGetRunningDriverVersionFn getRunningDriverVersion = nullptr;
    TunGetAdapterLuidFn getAdapterLuid = nullptr;
};

// Loads the library from the running executable's folder when that is
// known, else by plain name through the dynamic loader's search. Null when
// neither loads.
void* loadTunLibrary();

// The library loaded from exactly this path, or null. For tests.
void* loadTunLibraryFrom(const std::string& path);

// Resolves all twelve entry points; false at the first one missing, with
// entry left cleared.
bool resolveTunEntryPoints(void* module, TunEntryPoints& entry);

// Unloads a library that loadTunLibrary returned.
void unloadTunLibrary(void* module);

// The interface index that an adapter identity stands for; false when no
// interface has it.
bool interfaceIndexFromLuid(std::uint64_t luid, std::uint32_t& index);

}  // namespace orvix
