// The client's virtual network adapter in tunnel mode: a layer-3 adapter
// served by the adapter library, loaded at run time. The engine thread alone
// opens, uses and closes it; the object has no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "overlay/client/tun_loader.h"
#include "overlay/protocol/bytes.h"

namespace orvix {

// The adapter's name when the caller gives none.
inline constexpr const char* kDefaultAdapterName = "ORVIX";
// Size of each of the session's packet rings.
inline constexpr std::uint32_t kTunRingCapacity = 0x400000;

// One IPv4 network of another interface: network address (host order) and
// prefix length.
using AttachedNetwork = std::pair<std::uint32_t, int>;

class TunDevice {
public:
    TunDevice() = default;
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // Loads the library, opens or creates the adapter (name empty: "ORVIX")
    // and starts its session; closes first what is open. True when open; on
    // false error says why and the device is closed. name() holds the name
    // asked for either way.
    bool open(const std::string& name, std::string& error);
    // Ends the session, closes the adapter, unloads the library; keeps the
    // name. Harmless on a closed device.
    void close();

    // True while a session is open.
    bool isOpen() const { return session_ != nullptr; }
    // The adapter name set by the last open.
    const std::string& name() const { return name_; }
    // The adapter's interface index; 0 when not learned.
    std::uint32_t ifIndex() const { return ifIndex_; }

    // Takes one received IP packet: on true the vector holds exactly its
    // bytes (its storage reused). False when closed or nothing waits.
    bool readPacket(Bytes& packet);
    // Sends one IP packet of 1 to 65535 bytes into the adapter; false (and
    // nothing sent) for any other length, when closed or when the ring has
    // no room.
    bool writePacket(const std::uint8_t* data, std::uint64_t length);
    // A descriptor to poll for received packets, owned by the session; -1
    // when closed.
    int readWaitEvent() const;

    // Gives the open adapter its address and mask (from prefix), its MTU
    // (0: left alone) and DNS (empty: from DHCP, else one dotted IPv4
    // server). False with the failed step and its exit code in error.
    // cancel, when given, ends the running command once set.
    bool configure(const std::string& ip, int prefix, std::uint16_t mtu, const std::string& dns,
                   std::string& error, const std::atomic<bool>* cancel);

    // Installs a route to destination/prefix via gateway (on the adapter
    // when its index is known), removing an older one first. False with the
    // route and the exit code in error.
    bool addRoute(const std::string& destination, int prefix, const std::string& gateway,
                  std::string& error);
    // Removes a route; failures are ignored.
    void delRoute(const std::string& destination, int prefix, const std::string& gateway);
    // Removes the host route to address; nothing for "" and "0.0.0.0".
    void delHostRoute(const std::string& address);
    // Removes a default route (IPv4, or IPv6 when ipv6) on the adapter.
    void delDefaultRoute(bool ipv6);
    // The IPv4 networks of the host's other interfaces, loopback and
    // unnumbered rows left out, in address-table order, not merged.
    std::vector<AttachedNetwork> attachedNetworks() const;

private:
    void release();

    void* module_ = nullptr;
    TunAdapterHandle adapter_ = nullptr;
    TunSessionHandle session_ = nullptr;
    std::string name_;
    std::uint32_t ifIndex_ = 0;
    TunEntryPoints entry_;
};

}  // namespace orvix
