// Every message record of the overlay protocol, both halves of each: the
// client's session with the coordinator, the punch exchange between peers,
// the directory, resolve and peer-key messages, and the name probe.
//
// marshal() returns the payload bytes before sealing. A text longer than
// 65535 bytes or an endpoint or address list longer than 255 entries
// cannot be expressed by its prefix; marshal() then returns an empty byte
// string (every valid payload has at least one byte) and puts the reason
// into *error when given, so a sender treats empty as failure. The large
// lists are cut to what the readers accept, as each record says.
//
// parse(data, length, record) succeeds only when every field was read and
// every byte consumed, apart from the optional tails that a record names.
// On false the record may be partly filled and must be discarded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/wire.h"

namespace orvix {

// Protocol versions that gate optional fields (Version and VersionMin are
// in packet.h).
inline constexpr std::uint8_t VersionManagedRoutes = 2;   // RegisterOk.Routes
inline constexpr std::uint8_t VersionInternet = 3;        // RegisterOk.InternetEnabled
inline constexpr std::uint8_t VersionResolve = 4;         // RegisterOk.PeersGeneration
inline constexpr std::uint8_t VersionDeviceIdentity = 5;  // RegisterReq.Platform, Serial

// Status codes of the coordinator's replies.
inline constexpr std::uint8_t StatusOK = 0;
inline constexpr std::uint8_t StatusAuthFailed = 1;
inline constexpr std::uint8_t StatusDuplicateMAC = 2;
inline constexpr std::uint8_t StatusUnknownNetwork = 3;
inline constexpr std::uint8_t StatusNoIPAvailable = 4;
inline constexpr std::uint8_t StatusProtocolError = 5;
inline constexpr std::uint8_t StatusDeviceBanned = 6;
inline constexpr std::uint8_t StatusPendingApproval = 7;
inline constexpr std::uint8_t StatusDeviceBound = 8;
inline constexpr std::uint8_t StatusDeviceUnlinked = 9;

// PeerInfo.Flags bits.
inline constexpr std::uint8_t PeerFlagOnline = 1;
inline constexpr std::uint8_t PeerFlagRelay = 2;

// PeerPath.Path values.
inline constexpr std::uint8_t PathUnknown = 0;
inline constexpr std::uint8_t PathP2P = 1;
inline constexpr std::uint8_t PathRelay = 2;

// PunchInit.Type values.
inline constexpr std::uint8_t PunchInitCampaign = 0;
inline constexpr std::uint8_t PunchInitKeepalive = 1;
inline constexpr std::uint8_t PunchInitWake = 2;

// Resolve.Mode values.
inline constexpr std::uint8_t ResolveByIP = 0;
inline constexpr std::uint8_t ResolveByMAC = 1;
inline constexpr std::uint8_t ResolveAll = 2;

// The optional trailing byte of a Discover that asks for the network name.
inline constexpr std::uint8_t DiscoverNameFlag = 1;

// Size of the X25519 public key fields of the messages.
inline constexpr std::size_t KeyFieldSize = 32;

using SaltBytes = std::array<std::uint8_t, SaltSize>;
using KeyFieldBytes = std::array<std::uint8_t, KeyFieldSize>;

// ---- Coordinator session ----

// One peer of the network as the coordinator describes it.
struct PeerInfo {
    std::uint64_t MAC = 0;
    std::vector<std::uint32_t> IPs;  // overlay addresses, at most 8 when read
    std::vector<Endpoint> Eps;       // UDP endpoints, at most 8 when read
    std::uint8_t Flags = 0;          // PeerFlagOnline, PeerFlagRelay
    std::string Name;
    std::string OS;
};

// Writes a u16-counted peer list, cut to its first maxPeers entries.
void marshallPeers(Writer& w, const std::vector<PeerInfo>& peers);
// Reads a peer list of at most maxPeers entries into peers (emptied first).
bool parsePeers(Reader& r, std::vector<PeerInfo>& peers);

// Registration request, client to coordinator. Platform and Serial go on
// the wire (after the lists) only from ProtoVersion 5; the keys only when
// both hold exactly 32 bytes.
struct RegisterReq {
    std::uint8_t ProtoVersion = Version;
    SaltBytes Salt{};
    std::uint64_t Timestamp = 0;
    std::string Hostname;
    std::string OS;
    std::string ClientVer;
    std::string Label;
    std::string Platform;
    std::string Serial;
    std::vector<Endpoint> LocalIPs;
    std::vector<std::uint32_t> RequestedIPs;
    Bytes ClientEphPub;
    Bytes ClientStaticPub;

    Bytes marshal(std::string* error = nullptr) const;
    // The keys are read only when exactly 64 bytes follow the fixed fields.
    static bool parse(const std::uint8_t* data, std::size_t length, RegisterReq& out);
};

// One managed route: destination network text and the overlay gateway.
struct ManagedRoute {
    std::string Dest;
    std::uint32_t Via = 0;
};

// Registration reply. ProtoVersion decides the optional fields: Routes from
// 2, InternetEnabled from 3, PeersGeneration from 4. The keys go on the
// wire only when both hold exactly 32 bytes.
struct RegisterOk {
    std::uint8_t Status = StatusOK;
    std::uint8_t ProtoVersion = Version;
    SaltBytes Salt{};
    std::uint16_t MTU = 0;
    std::uint8_t HeartbeatInterval = 0;
    std::uint8_t RelayEnabled = 0;
    std::vector<std::uint32_t> AssignedIPs;
    Endpoint PublicEndpoint;
    std::vector<PeerInfo> Peers;
    std::uint32_t ConfigVersion = 0;
    std::string CIDR;
    std::string DNS;
    std::vector<ManagedRoute> Routes;  // cut to maxRoutes when written
    std::uint8_t InternetEnabled = 0;
    std::uint64_t PeersGeneration = 0;
    Bytes ServerEphPub;
    Bytes ServerStaticPub;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, RegisterOk& out);
};

// The path to one established peer, as reported in a heartbeat.
struct PeerPath {
    std::uint64_t MAC = 0;
    std::uint8_t Path = PathUnknown;
};

// Heartbeat, client to coordinator.
struct Heartbeat {
    std::uint64_t ClientTime = 0;
    std::vector<Endpoint> LocalIPs;
    std::uint8_t Status = 0;
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    std::uint64_t PacketsIn = 0;
    std::uint64_t PacketsOut = 0;
    std::vector<PeerPath> Paths;         // cut to maxPaths when written
    std::uint64_t BusyMAC = 0;
    std::vector<std::uint64_t> Watchers;  // cut to maxWatchers when written

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, Heartbeat& out);
};

// Heartbeat reply. PeersGeneration is an optional 8-byte tail: written when
// HaveGeneration is set, and read (setting HaveGeneration) when exactly 8
// bytes follow DNS.
struct HeartbeatAck {
    std::uint64_t ServerTime = 0;
    std::vector<std::uint32_t> AssignedIPs;
    std::uint16_t MTU = 0;
    std::uint8_t HeartbeatInterval = 0;
    std::uint8_t RelayEnabled = 0;
    std::uint32_t ConfigVersion = 0;
    Endpoint PublicEndpoint;
    std::uint8_t EndpointChanged = 0;
    std::vector<PeerInfo> Peers;
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    std::uint64_t PacketsIn = 0;
    std::uint64_t PacketsOut = 0;
    std::uint8_t Status = StatusOK;
    std::string CIDR;
    std::string DNS;
    std::uint64_t PeersGeneration = 0;
    bool HaveGeneration = false;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, HeartbeatAck& out);
};

// ---- Punch exchange ----
// After the fixed fields comes nothing, the two keys (64 bytes), or the two
// keys and the punch tag (96 bytes); any other tail fails to parse. The
// keys are written only when HasKeys is set, the tag only after them and
// only when it holds exactly 32 bytes.

// Punch request.
struct PunchInit {
    SaltBytes Salt{};
    std::uint64_t Timestamp = 0;
    std::uint8_t Type = PunchInitCampaign;
    KeyFieldBytes EphPub{};
    KeyFieldBytes StaticPub{};
    bool HasKeys = false;
    Bytes AuthTag;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, PunchInit& out);
};

// Punch answer.
struct PunchResp {
    SaltBytes Salt{};
    std::uint8_t Status = 0;
    KeyFieldBytes EphPub{};
    KeyFieldBytes StaticPub{};
    bool HasKeys = false;
    Bytes AuthTag;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, PunchResp& out);
};

// ---- Directory, resolve and peer keys ----

// One directory entry, handed unchanged to the program's directory handler.
struct DeviceInfo {
    std::uint64_t MAC = 0;
    std::string Name;
    std::string Platform;
    std::string Serial;
    std::uint8_t Online = 0;
    std::uint64_t LastSeen = 0;
    std::uint64_t BusyMAC = 0;  // the station that occupies the device, 0 if none

    // One entry as a whole message.
    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, DeviceInfo& out);
};

// Reads one directory entry; the result is the reader's ok flag.
bool readDeviceInfo(Reader& r, DeviceInfo& out);

// Directory request: exactly one byte.
struct Directory {
    std::uint8_t Flags = 0;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, Directory& out);
};

// Directory reply; Devices is cut to maxDevices when written.
struct DirectoryOk {
    std::uint8_t Status = StatusOK;
    std::vector<DeviceInfo> Devices;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, DirectoryOk& out);
};

// Resolve request: exactly 13 bytes.
struct Resolve {
    std::uint8_t Mode = ResolveByIP;
    std::uint32_t IP = 0;
    std::uint64_t MAC = 0;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, Resolve& out);
};

// Resolve reply.
struct ResolveOk {
    std::uint8_t Status = StatusOK;
    std::uint8_t Mode = ResolveByIP;
    std::uint32_t IP = 0;
    std::uint64_t MAC = 0;
    std::uint64_t Generation = 0;
    std::vector<PeerInfo> Peers;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, ResolveOk& out);
};

// The static public key of one peer.
struct PeerKey {
    std::uint64_t MAC = 0;
    KeyFieldBytes StaticPub{};
};

// The peers' static keys, coordinator to client.
struct PeerKeysMsg {
    std::uint64_t Generation = 0;
    std::vector<PeerKey> Peers;  // at most maxPeers when read

    // The coordinator's half, for test coordinators; cut to maxPeers.
    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, PeerKeysMsg& out);
};

// ---- Name probe ----

// Name probe request: 24 bytes, or 25 when the network name is asked for.
struct Discover {
    SaltBytes Salt{};
    std::uint64_t Timestamp = 0;
    bool WantName = false;

    Bytes marshal(std::string* error = nullptr) const;
    // One trailing byte of any value parses (WantName only when it is 1);
    // two or more fail.
    static bool parse(const std::uint8_t* data, std::size_t length, Discover& out);
};

// Name probe reply: fixed fields, then the network name taking every
// remaining byte, without a length prefix.
struct DiscoverOk {
    std::uint8_t Status = StatusOK;
    SaltBytes Salt{};
    std::uint16_t MTU = 0;
    std::uint8_t HeartbeatInterval = 0;
    std::uint8_t RelayEnabled = 0;
    std::uint32_t ConfigVersion = 0;
    Endpoint PublicEndpoint;
    std::string NetworkName;

    Bytes marshal(std::string* error = nullptr) const;
    static bool parse(const std::uint8_t* data, std::size_t length, DiscoverOk& out);
};

// Checks the name-probe records against their wire forms. True when every
// check passes (error untouched); otherwise false with the first failure's
// text in error.
bool messagesSelfTest(std::string& error);

}  // namespace orvix
