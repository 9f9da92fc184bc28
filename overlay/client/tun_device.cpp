/*
 * Opens a virtual network adapter through function pointers from a library loaded at run time, and
 * copies packets in and out of its session. Opening fills entry_, module_, adapter_ and session_
 * in that order, each step needing the one before it, and teardown runs backwards. A null session_
 * marks a device that is not open: reads, writes and the wait event then report failure without
 * calling the library.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "overlay/client/interface_name.h"
#include "overlay/client/text.h"
#include "overlay/client/tun.h"

namespace orvix {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TunDevice::~TunDevice() { release(); }

// The session ends before its adapter closes, and the library goes last because the entry_
// pointers lead into its code. Nulling each handle makes a repeated call do nothing.
void TunDevice::release() {
    if (session_ != nullptr) {
        entry_.endSession(session_);
        session_ = nullptr;
    }
    if (adapter_ != nullptr) {
        entry_.closeAdapter(adapter_);
        adapter_ = nullptr;
        ifIndex_ = 0;
    }
    if (module_ != nullptr) {
        unloadTunLibrary(module_);
        module_ = nullptr;
    }
}

void TunDevice::close() {
    release();
    entry_ = TunEntryPoints{};
}

bool TunDevice::open(const std::string& name, std::string& error) {
    close();
    // Stored before validation, so name_ keeps a refused name, and it also outlives close.
    name_ = name.empty() ? kDefaultAdapterName : name;
    // The name reaches ioctls and command lines: refuse anything the kernel
    // would not take as one interface name.
    if (!isValidInterfaceName(name_)) {
        error = "invalid adapter name " + quoted(name_) +
                " (1 to 15 bytes, no '/', ':' or white space, not . or ..)";
        return false;
    }

    void* module = loadTunLibrary();
    if (module == nullptr) {
        error = "cannot load wintun.dll (expected next to orvix.exe)";
        return false;
    }
    // module_ is not set yet, so close would not unload the library; this branch has to do it.
    if (!resolveTunEntryPoints(module, entry_)) {
        unloadTunLibrary(module);
        error = "wintun.dll is missing exports (wrong version?)";
        return false;
    }
    module_ = module;

    const std::u16string wide = utf8ToWide(name_);
    // An existing interface is reused first; creation is tried only when opening gives null, so
    // the error reported below is the one from creation.
    adapter_ = entry_.openAdapter(wide.c_str());
    if (adapter_ == nullptr) adapter_ = entry_.createAdapter(wide.c_str(), u"Wintun", nullptr);
    if (adapter_ == nullptr) {
        // Read errno before close, whose library calls can overwrite it.
        const unsigned code = static_cast<unsigned>(errno);
        error = "cannot create the " + quoted(name_) +
                " adapter (administrator rights are required, error " + std::to_string(code) +
                ")";
        close();
        return false;
    }

    std::uint64_t luid = 0;
    entry_.getAdapterLuid(adapter_, &luid);
    std::uint32_t index = 0;
    // On failure ifIndex_ stays 0, and route commands then name no interface.
    if (interfaceIndexFromLuid(luid, index)) ifIndex_ = index;

    session_ = entry_.startSession(adapter_, kTunRingCapacity);
    if (session_ == nullptr) {
        const unsigned code = static_cast<unsigned>(errno);
        error = "cannot start the wintun session (error " + std::to_string(code) + ")";
        close();
        return false;
    }
    return true;
}

bool TunDevice::readPacket(Bytes& packet) {
    if (session_ == nullptr) return false;
    std::uint32_t size = 0;
    const std::uint8_t* data = entry_.receivePacket(session_, &size);
    if (data == nullptr) return false;
    packet.assign(data, data + size);
    // The bytes are already copied, so the slot goes back at once; a slot kept here would block
    // the ring space behind it.
    entry_.releaseReceivePacket(session_, data);
    return true;
}

bool TunDevice::writePacket(const std::uint8_t* data, std::uint64_t length) {
    // The ring takes at most one IP packet's worth; a longer length would
    // be cut short when passed on as 32 bits.
    if (length == 0 || length > kMaxTunPacket || data == nullptr || session_ == nullptr) {
        return false;
    }
    std::uint8_t* slot = entry_.allocateSendPacket(session_, static_cast<std::uint32_t>(length));
    if (slot == nullptr) return false;
    std::memcpy(slot, data, static_cast<std::size_t>(length));
    // True means the packet was handed over, not delivered: a drop by the kernel is not reported.
    entry_.sendPacket(session_, slot);
    return true;
}

// The descriptor belongs to the session, so callers must not close it or use it after release.
int TunDevice::readWaitEvent() const {
    if (session_ == nullptr || entry_.getReadWaitEvent == nullptr) return -1;
    return entry_.getReadWaitEvent(session_);
}

}  // namespace orvix
