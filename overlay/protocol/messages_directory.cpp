// The directory of the network's devices, the resolve request and reply,
// and the peers' static keys.
#include "overlay/protocol/messages.h"

namespace orvix {

namespace {

// The order of these writes is the wire order, so readDeviceInfo has to change together with it.
// DirectoryOk uses the same writer for its entries, which gives an entry one form alone and in a
// list.
void writeDeviceInfo(Writer& w, const DeviceInfo& d) {
    w.u64(d.MAC);
    w.str(d.Name);
    w.str(d.Platform);
    w.str(d.Serial);
    w.u8(d.Online);
    w.u64(d.LastSeen);
    w.u64(d.BusyMAC);
}

}  // namespace

// Checks only that the reads succeeded, not that the input is used up, because in a directory
// reply further entries may follow this one.
bool readDeviceInfo(Reader& r, DeviceInfo& out) {
    out.MAC = r.u64();
    out.Name = r.str();
    out.Platform = r.str();
    out.Serial = r.str();
    out.Online = r.u8();
    out.LastSeen = r.u64();
    out.BusyMAC = r.u64();
    return r.ok();
}

Bytes DeviceInfo::marshal(std::string* error) const {
    Writer w;
    writeDeviceInfo(w, *this);
    return w.finish(error);
}

bool DeviceInfo::parse(const std::uint8_t* data, std::size_t length, DeviceInfo& out) {
    Reader r(data, length);
    // The result can be dropped here: done() also fails after a failed read, and adds the check
    // for leftover bytes.
    readDeviceInfo(r, out);
    return r.done();
}

Bytes Directory::marshal(std::string* error) const {
    Writer w;
    w.u8(Flags);
    return w.finish(error);
}

// An empty payload fails because the flag byte is missing, and a second byte fails as a leftover.
bool Directory::parse(const std::uint8_t* data, std::size_t length, Directory& out) {
    Reader r(data, length);
    out.Flags = r.u8();
    return r.done();
}

Bytes DirectoryOk::marshal(std::string* error) const {
    Writer w;
    w.u8(Status);
    w.list<std::uint16_t>(Devices, maxDevices, writeDeviceInfo);
    return w.finish(error);
}

bool DirectoryOk::parse(const std::uint8_t* data, std::size_t length, DirectoryOk& out) {
    Reader r(data, length);
    out.Status = r.u8();
    r.list<std::uint16_t>(out.Devices, maxDevices, readDeviceInfo);
    return r.done();
}

// IP and MAC are both written whatever Mode says, so the size stays 1 + 4 + 8 = 13 bytes and the
// reader needs no branch on Mode.
Bytes Resolve::marshal(std::string* error) const {
    Writer w;
    w.u8(Mode);
    w.u32(IP);
    w.u64(MAC);
    return w.finish(error);
}

bool Resolve::parse(const std::uint8_t* data, std::size_t length, Resolve& out) {
    Reader r(data, length);
    out.Mode = r.u8();
    out.IP = r.u32();
    out.MAC = r.u64();
    return r.done();
}

Bytes ResolveOk::marshal(std::string* error) const {
    Writer w;
    w.u8(Status);
    w.u8(Mode);
    w.u32(IP);
    w.u64(MAC);
    w.u64(Generation);
    marshallPeers(w, Peers);
    return w.finish(error);
}

bool ResolveOk::parse(const std::uint8_t* data, std::size_t length, ResolveOk& out) {
    Reader r(data, length);
    out.Status = r.u8();
    out.Mode = r.u8();
    out.IP = r.u32();
    out.MAC = r.u64();
    out.Generation = r.u64();
    // A failed peer list ends the parse at once; the fields read so far stay in out.
    if (!parsePeers(r, out.Peers)) return false;
    return r.done();
}

Bytes PeerKeysMsg::marshal(std::string* error) const {
    Writer w;
    w.u64(Generation);
    // An entry takes 8 + 32 = 40 bytes; the key has a fixed size and therefore no length prefix.
    w.list<std::uint16_t>(Peers, maxPeers, [](Writer& w, const PeerKey& key) {
        w.u64(key.MAC);
        w.raw(key.StaticPub);
    });
    return w.finish(error);
}

bool PeerKeysMsg::parse(const std::uint8_t* data, std::size_t length, PeerKeysMsg& out) {
    Reader r(data, length);
    out.Generation = r.u64();
    // Mirrors the writer: the same 16-bit count, then MAC and key for each entry.
    r.list<std::uint16_t>(out.Peers, maxPeers, [](Reader& r, PeerKey& key) {
        key.MAC = r.u64();
        return r.fixed(key.StaticPub);
    });
    return r.done();
}

}  // namespace orvix
