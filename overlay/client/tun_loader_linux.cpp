// Run-time loading of the adapter library with the dynamic loader.
#include <dlfcn.h>
#include <net/if.h>

#include <cstdint>
#include <string>

#include "overlay/client/process.h"
#include "overlay/client/tun_loader.h"

namespace orvix {

namespace {

template <typename Fn>
bool resolveOne(void* module, const char* symbol, Fn& slot) {
    // The slot is written only when the symbol is found.
    void* address = ::dlsym(module, symbol);
    if (address == nullptr) return false;
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

void* loadTunLibraryFrom(const std::string& path) {
    // RTLD_NOW binds undefined symbols during loading, so a broken library gives null here instead
    // of failing at a later call. RTLD_LOCAL keeps its symbols from resolving references in
    // libraries loaded afterwards.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* loadTunLibrary() {
    const std::string folder = executableDir();
    if (!folder.empty()) {
        // The slash in the path makes dlopen take exactly that file, with no search.
        if (void* module = loadTunLibraryFrom(folder + "/" + kTunLibraryName)) return module;
    }
    return loadTunLibraryFrom(kTunLibraryName);
}

bool resolveTunEntryPoints(void* module, TunEntryPoints& entry) {
    // Lookups go into a local copy and stop at the first missing symbol, so the caller gets a full
    // table or a cleared one, never a partly filled mix.
    TunEntryPoints found;
    const bool complete =
        module != nullptr && resolveOne(module, "WintunCreateAdapter", found.createAdapter) &&
        resolveOne(module, "WintunOpenAdapter", found.openAdapter) &&
        resolveOne(module, "WintunCloseAdapter", found.closeAdapter) &&
        resolveOne(module, "WintunStartSession", found.startSession) &&
        resolveOne(module, "WintunEndSession", found.endSession) &&
        resolveOne(module, "WintunGetReadWaitEvent", found.getReadWaitEvent) &&
        resolveOne(module, "WintunReceivePacket", found.receivePacket) &&
        resolveOne(module, "WintunReleaseReceivePacket", found.releaseReceivePacket) &&
        resolveOne(module, "WintunAllocateSendPacket", found.allocateSendPacket) &&
        resolveOne(module, "WintunSendPacket", found.sendPacket) &&
        resolveOne(module, "WintunGetRunningDriverVersion", found.getRunningDriverVersion) &&
        resolveOne(module, "WintunGetAdapterLUID", found.getAdapterLuid);
    entry = complete ? found : TunEntryPoints{};
    return complete;
}

void unloadTunLibrary(void* module) {
    // Pointers resolved from the module must not be called after this.
    if (module != nullptr) ::dlclose(module);
}

bool interfaceIndexFromLuid(std::uint64_t luid, std::uint32_t& index) {
    // Zero is no valid interface index, and a value above 32 bits would be cut to a different one:
    // 4294967298 would turn into 2.
    if (luid == 0 || luid > UINT32_MAX) return false;
    char name[IF_NAMESIZE];
    // The name is thrown away; the call serves to check that an interface with this index exists
    // now. On failure index keeps its old value.
    if (::if_indextoname(static_cast<unsigned>(luid), name) == nullptr) return false;
    index = static_cast<std::uint32_t>(luid);
    return true;
}

}  // namespace orvix
