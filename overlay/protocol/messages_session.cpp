// The client's session with the coordinator: registration, heartbeat and
// the peer list that their replies carry.
#include "overlay/protocol/messages.h"

namespace orvix {

namespace {

// The two X25519 keys of a registration message, written only as a pair
// of exactly 32 bytes each.
void writeKeyPair(Writer& w, const Bytes& eph, const Bytes& stat) {
    // With a missing or odd-sized key nothing is written and no error is raised, so the message
    // simply ends before the pair. On the other side readKeyPair then finds 0 bytes left and
    // leaves both keys empty.
    if (eph.size() != KeyFieldSize || stat.size() != KeyFieldSize) return;
    w.raw(eph.data(), eph.size());
    w.raw(stat.data(), stat.size());
}

// Reads the key pair when exactly 64 bytes remain; any other remainder is
// left for the all-consumed rule to refuse.
void readKeyPair(Reader& r, Bytes& eph, Bytes& stat) {
    eph.clear();
    stat.clear();
    // The pair carries no length or flag and is recognised only by the number of bytes left, so
    // this call must come after every other field has been read. With 0 bytes left both keys stay
    // empty; with 40 left they also stay empty, and the 40 bytes remain unread.
    if (r.remaining() != 2 * KeyFieldSize) return;
    eph = r.fixed(KeyFieldSize);
    stat = r.fixed(KeyFieldSize);
}

}  // namespace

// RegisterOk and HeartbeatAck both embed this list, so a change to an entry's fields or their
// order alters both messages and has to be repeated in parsePeers.
void marshallPeers(Writer& w, const std::vector<PeerInfo>& peers) {
    w.list<std::uint16_t>(peers, maxPeers, [](Writer& w, const PeerInfo& p) {
        w.u64(p.MAC);
        w.ips(p.IPs);
        w.endpoints(p.Eps);
        w.u8(p.Flags);
        w.str(p.Name);
        w.str(p.OS);
    });
}

// Each entry ends with r.ok(), so one that runs past the end of the buffer is reported to the list
// reader instead of passing as a peer with default fields.
bool parsePeers(Reader& r, std::vector<PeerInfo>& peers) {
    return r.list<std::uint16_t>(peers, maxPeers, [](Reader& r, PeerInfo& p) {
        p.MAC = r.u64();
        r.ips(p.IPs, maxIPs);
        r.endpoints(p.Eps, maxEndpoints);
        p.Flags = r.u8();
        p.Name = r.str();
        p.OS = r.str();
        return r.ok();
    });
}

// Fields go out untagged, so their order and widths are the whole format, and RegisterReq::parse
// must read them in the same sequence. The version goes first because it tells the parser whether
// the device fields follow.
Bytes RegisterReq::marshal(std::string* error) const {
    Writer w;
    w.u8(ProtoVersion);
    w.u8(0);
    w.raw(Salt);
    w.u64(Timestamp);
    w.str(Hostname);
    w.str(OS);
    w.str(ClientVer);
    w.str(Label);
    w.endpoints(LocalIPs);
    w.ips(RequestedIPs);
    // The test uses the version stored in this message, not the library's own constant, so a
    // request built for an older version leaves both strings out entirely instead of sending them
    // empty.
    if (ProtoVersion >= VersionDeviceIdentity) {
        w.str(Platform);
        w.str(Serial);
    }
    writeKeyPair(w, ClientEphPub, ClientStaticPub);
    return w.finish(error);
}

// Single reads are not checked as they happen; the verdict comes from r.done() at the end. On
// false, out may already hold some of the new values and must not be used.
bool RegisterReq::parse(const std::uint8_t* data, std::size_t length, RegisterReq& out) {
    Reader r(data, length);
    out.ProtoVersion = r.u8();
    r.u8();  // reserved
    r.fixed(out.Salt);
    out.Timestamp = r.u64();
    out.Hostname = r.str();
    out.OS = r.str();
    out.ClientVer = r.str();
    out.Label = r.str();
    r.endpoints(out.LocalIPs, maxEndpoints);
    r.ips(out.RequestedIPs, maxIPs);
    // These are cleared before the version test so that a reused record does not keep the platform
    // and serial of an earlier request when an older version omits them.
    out.Platform.clear();
    out.Serial.clear();
    if (out.ProtoVersion >= VersionDeviceIdentity) {
        out.Platform = r.str();
        out.Serial = r.str();
    }
    readKeyPair(r, out.ClientEphPub, out.ClientStaticPub);
    return r.done();
}

// The version gates below must match those in RegisterOk::parse in both condition and order. Below
// a gate's version the field is dropped without an error, even if the caller filled it in.
Bytes RegisterOk::marshal(std::string* error) const {
    Writer w;
    w.u8(Status);
    w.u8(ProtoVersion);
    w.raw(Salt);
    w.u16(MTU);
    w.u8(HeartbeatInterval);
    w.u8(RelayEnabled);
    w.ips(AssignedIPs);
    w.endpoint(PublicEndpoint);
    marshallPeers(w, Peers);
    w.u32(ConfigVersion);
    w.str(CIDR);
    w.str(DNS);
    if (ProtoVersion >= VersionManagedRoutes) {
        w.list<std::uint8_t>(Routes, maxRoutes, [](Writer& w, const ManagedRoute& route) {
            w.str(route.Dest);
            w.u32(route.Via);
        });
    }
    if (ProtoVersion >= VersionInternet) w.u8(InternetEnabled);
    if (ProtoVersion >= VersionResolve) w.u64(PeersGeneration);
    // The keys stay last because readKeyPair identifies them by the remaining byte count. A later
    // addition has to go in front of them, behind a version gate, or older layouts stop parsing.
    writeKeyPair(w, ServerEphPub, ServerStaticPub);
    return w.finish(error);
}

bool RegisterOk::parse(const std::uint8_t* data, std::size_t length, RegisterOk& out) {
    Reader r(data, length);
    out.Status = r.u8();
    out.ProtoVersion = r.u8();
    r.fixed(out.Salt);
    out.MTU = r.u16();
    out.HeartbeatInterval = r.u8();
    out.RelayEnabled = r.u8();
    r.ips(out.AssignedIPs, maxIPs);
    r.endpoint(out.PublicEndpoint);
    // A failed peer list ends the parse at once, since the position of everything after it depends
    // on where the list ends.
    if (!parsePeers(r, out.Peers)) return false;
    out.ConfigVersion = r.u32();
    out.CIDR = r.str();
    out.DNS = r.str();
    out.Routes.clear();
    if (out.ProtoVersion >= VersionManagedRoutes) {
        bool routes = r.list<std::uint8_t>(out.Routes, maxRoutes, [](Reader& r, ManagedRoute& route) {
            route.Dest = r.str();
            route.Via = r.u32();
            return r.ok();
        });
        if (!routes) return false;
    }
    // Zero is what a reply from an older version yields for both fields, and it also replaces
    // whatever a reused record held before.
    out.InternetEnabled = 0;
    out.PeersGeneration = 0;
    if (out.ProtoVersion >= VersionInternet) out.InternetEnabled = r.u8();
    if (out.ProtoVersion >= VersionResolve) out.PeersGeneration = r.u64();
    readKeyPair(r, out.ServerEphPub, out.ServerStaticPub);
    return r.done();
}

// This message carries no version number, so the layout has no optional parts and Heartbeat::parse
// expects every field to be present.
Bytes Heartbeat::marshal(std::string* error) const {
    Writer w;
    w.u64(ClientTime);
    w.endpoints(LocalIPs);
    w.u8(Status);
    w.u64(BytesIn);
    w.u64(BytesOut);
    w.u64(PacketsIn);
    w.u64(PacketsOut);
    w.list<std::uint8_t>(Paths, maxPaths, [](Writer& w, const PeerPath& p) {
        w.u64(p.MAC);
        w.u8(p.Path);
    });
    w.u64(BusyMAC);
    w.list<std::uint8_t>(Watchers, maxWatchers, [](Writer& w, std::uint64_t id) { w.u64(id); });
    return w.finish(error);
}

bool Heartbeat::parse(const std::uint8_t* data, std::size_t length, Heartbeat& out) {
    Reader r(data, length);
    out.ClientTime = r.u64();
    r.endpoints(out.LocalIPs, maxEndpoints);
    out.Status = r.u8();
    out.BytesIn = r.u64();
    out.BytesOut = r.u64();
    out.PacketsIn = r.u64();
    out.PacketsOut = r.u64();
    r.list<std::uint8_t>(out.Paths, maxPaths, [](Reader& r, PeerPath& p) {
        p.MAC = r.u64();
        p.Path = r.u8();
        return r.ok();
    });
    out.BusyMAC = r.u64();
    r.list<std::uint8_t>(out.Watchers, maxWatchers, [](Reader& r, std::uint64_t& id) {
        id = r.u64();
        return r.ok();
    });
    return r.done();
}

Bytes HeartbeatAck::marshal(std::string* error) const {
    Writer w;
    w.u64(ServerTime);
    w.ips(AssignedIPs);
    w.u16(MTU);
    w.u8(HeartbeatInterval);
    w.u8(RelayEnabled);
    w.u32(ConfigVersion);
    w.endpoint(PublicEndpoint);
    w.u8(EndpointChanged);
    marshallPeers(w, Peers);
    w.u64(BytesIn);
    w.u64(BytesOut);
    w.u64(PacketsIn);
    w.u64(PacketsOut);
    w.u8(Status);
    w.str(CIDR);
    w.str(DNS);
    // Without a version field in this message, the generation is announced only by its presence as
    // 8 extra bytes at the end, so it has to remain the last field.
    if (HaveGeneration) w.u64(PeersGeneration);
    return w.finish(error);
}

bool HeartbeatAck::parse(const std::uint8_t* data, std::size_t length, HeartbeatAck& out) {
    // Both are reset before any read, so the early returns below cannot leave a generation from a
    // previous reply marked as present.
    out.HaveGeneration = false;
    out.PeersGeneration = 0;
    Reader r(data, length);
    out.ServerTime = r.u64();
    r.ips(out.AssignedIPs, maxIPs);
    out.MTU = r.u16();
    out.HeartbeatInterval = r.u8();
    out.RelayEnabled = r.u8();
    out.ConfigVersion = r.u32();
    r.endpoint(out.PublicEndpoint);
    out.EndpointChanged = r.u8();
    if (!parsePeers(r, out.Peers)) return false;
    out.BytesIn = r.u64();
    out.BytesOut = r.u64();
    out.PacketsIn = r.u64();
    out.PacketsOut = r.u64();
    out.Status = r.u8();
    out.CIDR = r.str();
    out.DNS = r.str();
    // The remaining count means something only if all earlier reads succeeded, so failure is
    // settled before the count is used to detect the optional field.
    if (!r.ok()) return false;
    // With 0 bytes left the reply has no generation and still parses. With 8 left they are taken
    // as the generation. Any other remainder, such as 5, stays unread for r.done() to judge.
    if (r.remaining() == sizeof(std::uint64_t)) {
        out.PeersGeneration = r.u64();
        out.HaveGeneration = true;
    }
    return r.done();
}

}  // namespace orvix
