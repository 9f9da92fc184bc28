/*
 * Checks that reading and writing a message record undo each other. checkRecord maps a type code
 * to a record type and hands the payload to roundTrip, which parses it twice, into a fresh record
 * and into one that makeStale has filled, then marshals the result and parses it again. The same
 * overloads compare records at each stage, and canonicalInput gives the bytes that the marshalled
 * record must equal. Nothing here changes between calls; a broken rule goes to FUZZ_CHECK, while a
 * false return only means that no record was parsed.
 */
#include "fuzz/message_check.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"

namespace orvix::fuzz {
namespace {

// Field-by-field equality of the records. Every overload is declared
// before the templates that call it, so that a list of records finds the
// record's own comparison.
bool same(const Endpoint& a, const Endpoint& b);
bool same(const PeerInfo& a, const PeerInfo& b);
bool same(const ManagedRoute& a, const ManagedRoute& b);
bool same(const PeerPath& a, const PeerPath& b);
bool same(const DeviceInfo& a, const DeviceInfo& b);
bool same(const PeerKey& a, const PeerKey& b);

// The fallback for numbers, strings and key arrays. A non-template overload wins over it on an
// exact match, so a record type without its own overload lands here and compiles only if it has an
// operator==.
template <typename T>
bool same(const T& a, const T& b) {
    return a == b;
}

// More specialized than the fallback, so lists come here and their elements go through same again.
// That is how the Eps list inside each PeerInfo of a Peers list gets compared by the Endpoint
// overload.
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    // Has to come first: the loop indexes both lists by the size of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}

// True when every pair of the two tuples compares the same.
template <typename... A>
bool sameFields(const std::tuple<const A&...>& a, const std::tuple<const A&...>& b) {
    return std::apply(
        [&](const auto&... x) {
            // x and y expand in lockstep, pairing the first field with the first and so on, and
            // the fold stops at the first pair that differs. Both tuples share the pack A, so two
            // ties of different length or field types do not compile.
            return std::apply([&](const auto&... y) { return (same(x, y) && ...); }, b);
        },
        a);
}

// Both ties must name the same fields in the same order, here and in the overloads below. A field
// left out of both still compiles, but the comparison of the fresh with the reused record no
// longer sees it.
bool same(const Endpoint& a, const Endpoint& b) {
    return sameFields(std::tie(a.Fam, a.IP, a.Port), std::tie(b.Fam, b.IP, b.Port));
}
bool same(const PeerInfo& a, const PeerInfo& b) {
    return sameFields(std::tie(a.MAC, a.IPs, a.Eps, a.Flags, a.Name, a.OS),
                      std::tie(b.MAC, b.IPs, b.Eps, b.Flags, b.Name, b.OS));
}
bool same(const ManagedRoute& a, const ManagedRoute& b) {
    return a.Dest == b.Dest && a.Via == b.Via;
}
bool same(const PeerPath& a, const PeerPath& b) { return a.MAC == b.MAC && a.Path == b.Path; }
bool same(const DeviceInfo& a, const DeviceInfo& b) {
    return sameFields(
        std::tie(a.MAC, a.Name, a.Platform, a.Serial, a.Online, a.LastSeen, a.BusyMAC),
        std::tie(b.MAC, b.Name, b.Platform, b.Serial, b.Online, b.LastSeen, b.BusyMAC));
}
bool same(const PeerKey& a, const PeerKey& b) {
    return a.MAC == b.MAC && a.StaticPub == b.StaticPub;
}

// The whole messages from here on need no declaration at the top, because only roundTrip, further
// down, calls their overloads from a template.
bool same(const RegisterReq& a, const RegisterReq& b) {
    return sameFields(std::tie(a.ProtoVersion, a.Salt, a.Timestamp, a.Hostname, a.OS, a.ClientVer,
                               a.Label, a.Platform, a.Serial, a.LocalIPs, a.RequestedIPs,
                               a.ClientEphPub, a.ClientStaticPub),
                      std::tie(b.ProtoVersion, b.Salt, b.Timestamp, b.Hostname, b.OS, b.ClientVer,
                               b.Label, b.Platform, b.Serial, b.LocalIPs, b.RequestedIPs,
                               b.ClientEphPub, b.ClientStaticPub));
}
bool same(const RegisterOk& a, const RegisterOk& b) {
    return sameFields(
        std::tie(a.Status, a.ProtoVersion, a.Salt, a.MTU, a.HeartbeatInterval, a.RelayEnabled,
                 a.AssignedIPs, a.PublicEndpoint, a.Peers, a.ConfigVersion, a.CIDR, a.DNS, a.Routes,
                 a.InternetEnabled, a.PeersGeneration, a.ServerEphPub, a.ServerStaticPub),
        std::tie(b.Status, b.ProtoVersion, b.Salt, b.MTU, b.HeartbeatInterval, b.RelayEnabled,
                 b.AssignedIPs, b.PublicEndpoint, b.Peers, b.ConfigVersion, b.CIDR, b.DNS, b.Routes,
                 b.InternetEnabled, b.PeersGeneration, b.ServerEphPub, b.ServerStaticPub));
}
bool same(const Heartbeat& a, const Heartbeat& b) {
    return sameFields(std::tie(a.ClientTime, a.LocalIPs, a.Status, a.BytesIn, a.BytesOut,
                               a.PacketsIn, a.PacketsOut, a.Paths, a.BusyMAC, a.Watchers),
                      std::tie(b.ClientTime, b.LocalIPs, b.Status, b.BytesIn, b.BytesOut,
                               b.PacketsIn, b.PacketsOut, b.Paths, b.BusyMAC, b.Watchers));
}
bool same(const HeartbeatAck& a, const HeartbeatAck& b) {
    return sameFields(std::tie(a.ServerTime, a.AssignedIPs, a.MTU, a.HeartbeatInterval,
                               a.RelayEnabled, a.ConfigVersion, a.PublicEndpoint, a.EndpointChanged,
                               a.Peers, a.BytesIn, a.BytesOut, a.PacketsIn, a.PacketsOut, a.Status,
                               a.CIDR, a.DNS, a.PeersGeneration, a.HaveGeneration),
                      std::tie(b.ServerTime, b.AssignedIPs, b.MTU, b.HeartbeatInterval,
                               b.RelayEnabled, b.ConfigVersion, b.PublicEndpoint, b.EndpointChanged,
                               b.Peers, b.BytesIn, b.BytesOut, b.PacketsIn, b.PacketsOut, b.Status,
                               b.CIDR, b.DNS, b.PeersGeneration, b.HaveGeneration));
}
// The key arrays of a punch record mean something only under HasKeys.
template <typename Punch>
bool sameTail(const Punch& a, const Punch& b) {
    if (a.HasKeys != b.HasKeys || a.AuthTag != b.AuthTag) return false;
    // Without HasKeys the arrays may differ. A reused punch record can still hold the 0xEE bytes
    // from makeStale and yet equal the fresh one, so parse need only clear the flag.
    return !a.HasKeys || (a.EphPub == b.EphPub && a.StaticPub == b.StaticPub);
}
bool same(const PunchInit& a, const PunchInit& b) {
    return a.Salt == b.Salt && a.Timestamp == b.Timestamp && a.Type == b.Type && sameTail(a, b);
}
bool same(const PunchResp& a, const PunchResp& b) {
    return a.Salt == b.Salt && a.Status == b.Status && sameTail(a, b);
}
bool same(const Directory& a, const Directory& b) { return a.Flags == b.Flags; }
bool same(const DirectoryOk& a, const DirectoryOk& b) {
    return a.Status == b.Status && same(a.Devices, b.Devices);
}
bool same(const Resolve& a, const Resolve& b) {
    return a.Mode == b.Mode && a.IP == b.IP && a.MAC == b.MAC;
}
bool same(const ResolveOk& a, const ResolveOk& b) {
    return sameFields(std::tie(a.Status, a.Mode, a.IP, a.MAC, a.Generation, a.Peers),
                      std::tie(b.Status, b.Mode, b.IP, b.MAC, b.Generation, b.Peers));
}
bool same(const PeerKeysMsg& a, const PeerKeysMsg& b) {
    return a.Generation == b.Generation && same(a.Peers, b.Peers);
}
bool same(const Discover& a, const Discover& b) {
    return a.Salt == b.Salt && a.Timestamp == b.Timestamp && a.WantName == b.WantName;
}
bool same(const DiscoverOk& a, const DiscoverOk& b) {
    return sameFields(std::tie(a.Status, a.Salt, a.MTU, a.HeartbeatInterval, a.RelayEnabled,
                               a.ConfigVersion, a.PublicEndpoint, a.NetworkName),
                      std::tie(b.Status, b.Salt, b.MTU, b.HeartbeatInterval, b.RelayEnabled,
                               b.ConfigVersion, b.PublicEndpoint, b.NetworkName));
}

// A record of each kind with every optional part filled, so that a parse
// into it shows any field that the parser forgets to reset.
Endpoint staleEndpoint() { return ipv4Endpoint(0x0A000001, 4242); }
PeerInfo stalePeer() {
    PeerInfo p;
    p.MAC = 0x02AABBCCDDEE;
    p.IPs = {0x0A000002};
    p.Eps = {staleEndpoint()};
    p.Flags = PeerFlagOnline;
    p.Name = "stale";
    p.OS = "stale";
    return p;
}
// For the keys and tags that records hold as Bytes; staleKeyField gives the same pattern for the
// fixed-size key arrays.
const Bytes kStaleKey(KeyFieldSize, 0xEE);
KeyFieldBytes staleKeyField() {
    KeyFieldBytes k;
    k.fill(0xEE);
    return k;
}

// Only fields set in makeStale start out different from the fresh record, so a new optional field
// has to be added here for a missed reset to show.
void makeStale(RegisterReq& r) {
    r.Platform = "stale";
    r.Serial = "stale";
    r.LocalIPs = {staleEndpoint()};
    r.RequestedIPs = {1};
    r.ClientEphPub = kStaleKey;
    r.ClientStaticPub = kStaleKey;
}
void makeStale(RegisterOk& r) {
    r.AssignedIPs = {1};
    // One entry is enough to expose a reader that appends without clearing: a payload with two
    // peers would leave three in the reused record against two in the fresh one, and the size test
    // fails.
    r.Peers = {stalePeer()};
    r.Routes = {{"10.9.0.0/16", 1}};
    r.InternetEnabled = 1;
    r.PeersGeneration = 77;
    r.ServerEphPub = kStaleKey;
    r.ServerStaticPub = kStaleKey;
}
void makeStale(Heartbeat& r) {
    r.LocalIPs = {staleEndpoint()};
    r.Paths = {{1, PathP2P}};
    r.Watchers = {1};
}
void makeStale(HeartbeatAck& r) {
    r.AssignedIPs = {1};
    r.Peers = {stalePeer()};
    r.PeersGeneration = 77;
    // Unlike the punch keys, PeersGeneration is compared whatever HaveGeneration says, so parse
    // must settle both fields even when the payload brings no generation.
    r.HaveGeneration = true;
}
void makeStale(PunchInit& r) {
    r.EphPub = staleKeyField();
    r.StaticPub = staleKeyField();
    // The flag must start true, since sameTail looks at the keys only under it; a parse that fails
    // to clear it then differs from the fresh record.
    r.HasKeys = true;
    r.AuthTag = kStaleKey;
}
void makeStale(PunchResp& r) {
    r.EphPub = staleKeyField();
    r.StaticPub = staleKeyField();
    r.HasKeys = true;
    r.AuthTag = kStaleKey;
}
void makeStale(DirectoryOk& r) { r.Devices = {DeviceInfo{1, "stale", "rpi", "s", 1, 2, 3}}; }
void makeStale(ResolveOk& r) { r.Peers = {stalePeer()}; }
void makeStale(PeerKeysMsg& r) { r.Peers = {PeerKey{1, staleKeyField()}}; }
void makeStale(Discover& r) { r.WantName = true; }
void makeStale(DiscoverOk& r) { r.NetworkName = "stale"; }
void makeStale(DeviceInfo& r) { r.Name = "stale"; }
void makeStale(Directory& r) { r.Flags = 9; }
void makeStale(Resolve& r) { r.MAC = 9; }

// How the bytes that a parsed record marshals to relate to its input:
// equal, or equal once the parts that the reader drops are normalized.
Bytes canonicalInput(const RegisterReq&, const std::uint8_t* data, std::size_t length) {
    // The reserved second byte is read and dropped; writers put 0 there.
    Bytes b(data, data + length);
    // An input with 0x7F in this place is thus compared as if it held 0. The size test keeps the
    // write inside the buffer.
    if (b.size() > 1) b[1] = 0;
    return b;
}
Bytes canonicalInput(const Discover& d, const std::uint8_t* data, std::size_t length) {
    // Any single trailing byte parses; only the name flag is written back.
    Bytes b(data, data + length);
    // The sizes are the salt, 8 bytes of timestamp and the one optional byte. With WantName false,
    // an input of SaltSize + 9 bytes is cut to the SaltSize + 8 that marshal writes; with it true
    // the byte stays and must match exactly.
    if (b.size() == SaltSize + 8 + 1 && !d.WantName) b.pop_back();
    return b;
}
// Every other record must give back its input byte for byte. A reader that drops or tolerates
// something needs its own overload above roundTrip, which then wins over this template.
template <typename R>
Bytes canonicalInput(const R&, const std::uint8_t* data, std::size_t length) {
    return Bytes(data, data + length);
}

template <typename R>
bool roundTrip(const std::uint8_t* data, std::size_t length) {
    // The braces value-initialize the record, so a field that parse leaves alone is compared by a
    // settled value.
    R fresh{};
    bool parsed = R::parse(data, length, fresh);

    R reused{};
    makeStale(reused);
    bool parsedReused = R::parse(data, length, reused);
    // The verdict must not depend on what the record held before. After a failed parse only the
    // verdicts are compared, not the contents.
    FUZZ_CHECK(parsed == parsedReused);
    if (!parsed) return false;
    FUZZ_CHECK(same(fresh, reused));

    std::string error;
    // Whatever parse accepts, marshal must be able to write. A limit that only the writer enforces
    // shows up here as an empty result or an error text.
    Bytes again = fresh.marshal(&error);
    FUZZ_CHECK(!again.empty());
    FUZZ_CHECK(error.empty());
    R back{};
    // This parse fills back from inside the macro's argument, so the comparison below relies on
    // FUZZ_CHECK evaluating it.
    FUZZ_CHECK(R::parse(again.data(), again.size(), back));
    FUZZ_CHECK(same(fresh, back));
    // Catches what the record comparisons cannot: if parse ignored an extra last byte, fresh and
    // back would still agree, but the marshalled bytes would be one short of the input.
    FUZZ_CHECK(again == canonicalInput(fresh, data, length));
    return true;
}

}  // namespace

// A new message needs a case here, a makeStale overload and a way for same to compare it. Without
// the case its payloads fall to the default and go unchecked, with no compile error to tell.
bool checkRecord(std::uint8_t type, const std::uint8_t* data, std::size_t length) {
    switch (type) {
        // This code shares the switch with the packet types, so a listed type of the same value
        // would be a duplicate label and not compile. The packet target filters the code out
        // before it calls.
        case kDeviceInfoRecord: return roundTrip<DeviceInfo>(data, length);
        case TypeRegister: return roundTrip<RegisterReq>(data, length);
        case TypeRegisterOk: return roundTrip<RegisterOk>(data, length);
        case TypeHeartbeat: return roundTrip<Heartbeat>(data, length);
        case TypeHeartbeatAck: return roundTrip<HeartbeatAck>(data, length);
        case TypePunchInit: return roundTrip<PunchInit>(data, length);
        case TypePunchResp: return roundTrip<PunchResp>(data, length);
        case TypeDiscover: return roundTrip<Discover>(data, length);
        case TypeDiscoverOk: return roundTrip<DiscoverOk>(data, length);
        case TypeResolve: return roundTrip<Resolve>(data, length);
        case TypeResolveOk: return roundTrip<ResolveOk>(data, length);
        case TypeDirectory: return roundTrip<Directory>(data, length);
        case TypeDirectoryOk: return roundTrip<DirectoryOk>(data, length);
        case TypePeerKeys: return roundTrip<PeerKeysMsg>(data, length);
        default: return false;
    }
}

}  // namespace orvix::fuzz
