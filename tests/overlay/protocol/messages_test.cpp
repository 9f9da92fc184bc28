/*
 * Fixes the byte layout of the overlay's messages and the limits of their writers and readers.
 * Golden and fixed forms compare records with hand-written bytes, while round trips and
 * truncations feed marshalled bytes back through parse and marshal. Later tests append tails,
 * forge counts or overfill fields to find where a reader must refuse and a writer must cut or give
 * up. Sample builders supply the records, and tests alter their own copies, so a change to a
 * builder shifts the sizes and offsets that several tests rely on.
 */
#include "overlay/protocol/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix {
namespace {

// Gives the verdict alone and drops the record; being a plain function per type, it can also be
// stored in a case table.
template <typename T>
bool parses(const Bytes& wire) {
    T record;
    return T::parse(wire.data(), wire.size(), record);
}

template <typename T>
T parsed(const Bytes& wire) {
    T record;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failure the record is still returned, in whatever state parse left it.
    EXPECT_TRUE(T::parse(wire.data(), wire.size(), record));
    return record;
}

// A braced list such as {20} is one byte of value 20, because braces pick the list constructor.
// Use filled for repeated bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Values go up by one from the start, so a shifted or swapped range shows at once, which a
// constant fill would hide.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array(std::uint8_t v) {
    std::array<std::uint8_t, N> a;
    a.fill(v);
    return a;
}

// A peer without endpoints, 21 bytes on the wire: MAC 8, one address 5, endpoint count 1, flags 1,
// and two one-letter strings of 3 each. Peers made here differ only in their MAC.
PeerInfo samplePeer(std::uint64_t mac) {
    PeerInfo p;
    p.MAC = mac;
    p.IPs = {0x0A000003};
    p.Flags = PeerFlagOnline | PeerFlagRelay;
    p.Name = "b";
    p.OS = "l";
    return p;
}

// Several tests use this version 5 request as their base. It carries no client keys, so its wire
// form ends after the platform and serial strings, and a test can append a key tail directly.
RegisterReq sampleRequest() {
    RegisterReq m;
    m.ProtoVersion = 5;
    for (std::size_t i = 0; i < SaltSize; ++i) m.Salt[i] = static_cast<std::uint8_t>(i);
    m.Timestamp = 0x0102030405060708ull;
    m.Hostname = "h";
    m.ClientVer = "1";
    m.Platform = "p";
    m.LocalIPs = {ipv4Endpoint(0x0A000002u, 0x1234)};
    m.RequestedIPs = {0x0A000002};
    return m;
}

// ---- Golden bytes, one or two records per family ----

TEST(Messages, GoldenRegisterRequest) {
    // Integers go out high byte first, so the timestamp reads 1 to 8. Strings have a two-byte
    // length and lists a one-byte count; a string left unset still costs two zero bytes. The
    // second byte of the message is reserved and written as zero.
    const Bytes expected = concat({{5, 0}, counting(0, 16), counting(1, 8),
                                   {0, 1, 'h', 0, 0, 0, 1, '1', 0, 0},
                                   {1, 4, 10, 0, 0, 2, 0x12, 0x34},
                                   {1, 10, 0, 0, 2},
                                   {0, 1, 'p', 0, 0}});
    EXPECT_EQ(sampleRequest().marshal(), expected);
}

TEST(Messages, GoldenPeerListInResolveReply) {
    ResolveOk m;
    m.Mode = ResolveAll;
    m.Generation = 9;
    m.Peers = {samplePeer(0x020000000002ull)};
    // Mode 2 follows the status byte. The peer count takes two bytes, unlike the one-byte counts
    // inside a peer, and the single zero before the flags value 3 is the peer's empty endpoint
    // list.
    const Bytes expected = concat({{0, 2, 0, 0, 0, 0}, filled(8, 0), {0, 0, 0, 0, 0, 0, 0, 9},
                                   {0, 1, 0, 0, 2, 0, 0, 0, 0, 2},
                                   {1, 10, 0, 0, 3, 0, 3, 0, 1, 'b', 0, 1, 'l'}});
    EXPECT_EQ(m.marshal(), expected);
}

TEST(Messages, GoldenPunchAnswer) {
    PunchResp m;
    m.Salt = array<16>(0x11);
    m.EphPub = array<32>(0x22);
    m.StaticPub = array<32>(0x33);
    m.HasKeys = true;
    m.AuthTag = filled(32, 0x44);
    // HasKeys has no byte of its own. It decides whether the keys are written, and the reader
    // works it out again from the message length.
    const Bytes expected =
        concat({filled(16, 0x11), {0}, filled(32, 0x22), filled(32, 0x33), filled(32, 0x44)});
    EXPECT_EQ(m.marshal(), expected);
}

TEST(Messages, GoldenDirectoryAndKeys) {
    DeviceInfo d;
    d.MAC = 0x020000000001ull;
    d.Name = "n";
    d.Platform = "rpi";
    d.Online = 1;
    d.LastSeen = 0x10;
    DirectoryOk dir;
    dir.Devices = {d};
    // Three bytes come before the first device: the status and a two-byte count. The zero pair
    // after "rpi" is the empty serial, and the last eight zero bytes are BusyMAC.
    EXPECT_EQ(dir.marshal(), concat({{0, 0, 1}, {0, 0, 2, 0, 0, 0, 0, 1},
                                     {0, 1, 'n', 0, 3, 'r', 'p', 'i', 0, 0, 1},
                                     {0, 0, 0, 0, 0, 0, 0, 0x10}, filled(8, 0)}));

    Resolve r;
    r.IP = 0x0A000005;
    EXPECT_EQ(r.marshal(), concat({{0, 10, 0, 0, 5}, filled(8, 0)}));

    PeerKeysMsg keys;
    keys.Generation = 7;
    PeerKey k;
    // A MAC travels as a 64-bit integer, so two zero bytes come before its six address bytes.
    k.MAC = 0x0000AABBCCDDEEFFull;
    for (std::size_t i = 0; i < KeyFieldSize; ++i) k.StaticPub[i] = static_cast<std::uint8_t>(i + 1);
    keys.Peers = {k};
    EXPECT_EQ(keys.marshal(), concat({{0, 0, 0, 0, 0, 0, 0, 7, 0, 1},
                                      {0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
                                      counting(1, 32)}));
}

TEST(Messages, GoldenNameProbe) {
    DiscoverOk m;
    m.Salt = array<16>(0x5A);
    m.MTU = 1280;
    m.HeartbeatInterval = 25;
    m.RelayEnabled = 1;
    m.ConfigVersion = 3;
    m.PublicEndpoint = ipv4Endpoint(0x01020304u, 5555);
    m.NetworkName = "ab";
    // The network name has no length prefix: it runs from the end of the endpoint to the end of
    // the message. It must therefore stay the last field.
    EXPECT_EQ(m.marshal(), concat({{0}, filled(16, 0x5A), {0x05, 0x00, 25, 1, 0, 0, 0, 3},
                                   {4, 1, 2, 3, 4, 0x15, 0xB3, 'a', 'b'}}));
    Discover q;
    q.Salt = array<16>(0x5A);
    q.Timestamp = 9;
    // Asking for the name adds one byte of value 1 behind the 24 fixed bytes; without the request
    // the byte is left out.
    q.WantName = true;
    EXPECT_EQ(q.marshal(), concat({filled(16, 0x5A), {0, 0, 0, 0, 0, 0, 0, 9, 1}}));
}

// ---- Fixed wire forms worked out by hand from the message tables ----
//
// Each case holds the bytes field by field in table order, the record they
// stand for, and compares both ways: the writer must produce the bytes, and
// the reader must give back every field of the record. A field order that
// writer and reader changed together still fails here. Every field carries
// a value of its own, so two swapped fields of one width show.

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hexOf(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}
template <typename Container>
std::string hexOf(const Container& c) {
    return hexOf(c.data(), c.size());
}

// Every field of a record as text, so that a mismatch names the field.
std::string describe(const Endpoint& e) {
    return std::to_string(e.Fam) + "/" + hexOf(e.IP) + "/" + std::to_string(e.Port);
}
// Each item is followed by a comma, so an empty list prints as "[]" and a list holding one empty
// item as "[,]".
template <typename T, typename F>
std::string listOf(const std::vector<T>& items, F each) {
    std::string out = "[";
    for (const T& item : items) out += each(item) + ",";
    return out + "]";
}
std::string describeIp(std::uint32_t ip) { return std::to_string(ip); }
// describe is overloaded, so its bare name cannot be passed to listOf: the compiler could not
// deduce which one is meant. This wrapper and describePeer have one signature each.
std::string describeEp(const Endpoint& e) { return describe(e); }
std::string describe(const PeerInfo& p) {
    return "MAC=" + std::to_string(p.MAC) + " IPs=" + listOf(p.IPs, describeIp) +
           " Eps=" + listOf(p.Eps, describeEp) + " Flags=" + std::to_string(p.Flags) +
           " Name=" + p.Name + " OS=" + p.OS;
}
std::string describePeer(const PeerInfo& p) { return describe(p); }
// The reading half of FixedWireFormsBothWays sees only what these texts contain. A field added to
// a record must be added to its describe as well, or a reader that loses it would go unnoticed.
std::string describe(const RegisterOk& m) {
    return "Status=" + std::to_string(m.Status) + " ProtoVersion=" + std::to_string(m.ProtoVersion) +
           " Salt=" + hexOf(m.Salt) + " MTU=" + std::to_string(m.MTU) +
           " HeartbeatInterval=" + std::to_string(m.HeartbeatInterval) +
           " RelayEnabled=" + std::to_string(m.RelayEnabled) +
           " AssignedIPs=" + listOf(m.AssignedIPs, describeIp) +
           " PublicEndpoint=" + describe(m.PublicEndpoint) + " Peers=" + listOf(m.Peers, describePeer) +
           " ConfigVersion=" + std::to_string(m.ConfigVersion) + " CIDR=" + m.CIDR + " DNS=" + m.DNS +
           " Routes=" +
           listOf(m.Routes, [](const ManagedRoute& r) { return r.Dest + " via " + std::to_string(r.Via); }) +
           " InternetEnabled=" + std::to_string(m.InternetEnabled) +
           " PeersGeneration=" + std::to_string(m.PeersGeneration) +
           " ServerEphPub=" + hexOf(m.ServerEphPub) + " ServerStaticPub=" + hexOf(m.ServerStaticPub);
}
std::string describe(const Heartbeat& m) {
    return "ClientTime=" + std::to_string(m.ClientTime) + " LocalIPs=" + listOf(m.LocalIPs, describeEp) +
           " Status=" + std::to_string(m.Status) + " BytesIn=" + std::to_string(m.BytesIn) +
           " BytesOut=" + std::to_string(m.BytesOut) + " PacketsIn=" + std::to_string(m.PacketsIn) +
           " PacketsOut=" + std::to_string(m.PacketsOut) + " Paths=" +
           listOf(m.Paths,
                  [](const PeerPath& p) { return std::to_string(p.MAC) + ":" + std::to_string(p.Path); }) +
           " BusyMAC=" + std::to_string(m.BusyMAC) +
           " Watchers=" + listOf(m.Watchers, [](std::uint64_t w) { return std::to_string(w); });
}
std::string describe(const HeartbeatAck& m) {
    return "ServerTime=" + std::to_string(m.ServerTime) + " AssignedIPs=" + listOf(m.AssignedIPs, describeIp) +
           " MTU=" + std::to_string(m.MTU) + " HeartbeatInterval=" + std::to_string(m.HeartbeatInterval) +
           " RelayEnabled=" + std::to_string(m.RelayEnabled) +
           " ConfigVersion=" + std::to_string(m.ConfigVersion) +
           " PublicEndpoint=" + describe(m.PublicEndpoint) +
           " EndpointChanged=" + std::to_string(m.EndpointChanged) + " Peers=" + listOf(m.Peers, describePeer) +
           " BytesIn=" + std::to_string(m.BytesIn) + " BytesOut=" + std::to_string(m.BytesOut) +
           " PacketsIn=" + std::to_string(m.PacketsIn) + " PacketsOut=" + std::to_string(m.PacketsOut) +
           " Status=" + std::to_string(m.Status) + " CIDR=" + m.CIDR + " DNS=" + m.DNS +
           " PeersGeneration=" + std::to_string(m.PeersGeneration) +
           " HaveGeneration=" + std::to_string(m.HaveGeneration);
}
std::string describe(const PunchInit& m) {
    return "Salt=" + hexOf(m.Salt) + " Timestamp=" + std::to_string(m.Timestamp) +
           " Type=" + std::to_string(m.Type) + " EphPub=" + hexOf(m.EphPub) + " StaticPub=" + hexOf(m.StaticPub) +
           " HasKeys=" + std::to_string(m.HasKeys) + " AuthTag=" + hexOf(m.AuthTag);
}
std::string describe(const PunchResp& m) {
    return "Salt=" + hexOf(m.Salt) + " Status=" + std::to_string(m.Status) + " EphPub=" + hexOf(m.EphPub) +
           " StaticPub=" + hexOf(m.StaticPub) + " HasKeys=" + std::to_string(m.HasKeys) +
           " AuthTag=" + hexOf(m.AuthTag);
}
std::string describe(const PeerKeysMsg& m) {
    return "Generation=" + std::to_string(m.Generation) + " Peers=" +
           listOf(m.Peers, [](const PeerKey& k) { return std::to_string(k.MAC) + ":" + hexOf(k.StaticPub); });
}

// Same bytes as counting, but as a std::array for the fixed-size fields, so a record and its
// expected wire form can be written with the same start value.
template <std::size_t N>
std::array<std::uint8_t, N> countingArray(std::uint8_t from) {
    std::array<std::uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
    return a;
}

RegisterOk fixedRegisterOk() {
    RegisterOk m;
    m.Status = StatusOK;
    m.ProtoVersion = 5;
    m.Salt = countingArray<16>(0x10);
    m.MTU = 1400;
    m.HeartbeatInterval = 20;
    m.RelayEnabled = 1;
    m.AssignedIPs = {0x0A4D0005};                          // 10.77.0.5
    m.PublicEndpoint = ipv4Endpoint(0xCB007107u, 40000);  // 203.0.113.7
    PeerInfo peer;
    peer.MAC = 0x020000000002ull;
    peer.IPs = {0x0A4D0006};
    peer.Eps = {ipv4Endpoint(0xC6336409u, 3000)};  // 198.51.100.9
    peer.Flags = PeerFlagOnline | PeerFlagRelay;
    peer.Name = "b1";
    peer.OS = "linux";
    m.Peers = {peer};
    m.ConfigVersion = 7;
    m.CIDR = "10.77.0.0/16";
    m.DNS = "10.77.0.1";
    m.Routes = {{"192.168.5.0/24", 0x0A4D0006}};
    // A 2 and not a 1, so that this flag cannot be confused with RelayEnabled when the two are
    // swapped.
    m.InternetEnabled = 2;
    m.PeersGeneration = 0x0102030405060708ull;
    m.ServerEphPub = filled(32, 0xE1);
    m.ServerStaticPub = filled(32, 0x5E);
    return m;
}

// Written out by hand and not produced by marshal, otherwise a mistake in the writer would confirm
// itself. Two-byte numbers can be checked as high times 256 plus low: 0x05, 0x78 is 1280 + 120 =
// 1400, and 0x9C, 0x40 is 39936 + 64 = 40000.
const Bytes kRegisterOkWire = concat({
    {0x00},                          // Status
    {0x05},                          // ProtoVersion
    counting(0x10, 16),              // Salt
    {0x05, 0x78},                    // MTU 1400
    {20},                            // HeartbeatInterval
    {1},                             // RelayEnabled
    {1, 10, 77, 0, 5},               // AssignedIPs: count, 10.77.0.5
    {4, 203, 0, 113, 7, 0x9C, 0x40}, // PublicEndpoint 203.0.113.7:40000
    {0x00, 0x01},                    // Peers: u16 count
    {0, 0, 0x02, 0, 0, 0, 0, 0x02},  //   MAC
    {1, 10, 77, 0, 6},               //   IPs
    {1, 4, 198, 51, 100, 9, 0x0B, 0xB8},  // Eps: 198.51.100.9:3000
    {3},                             //   Flags
    {0, 2, 'b', '1'},                //   Name
    {0, 5, 'l', 'i', 'n', 'u', 'x'}, //   OS
    {0, 0, 0, 7},                    // ConfigVersion
    {0, 12}, ascii("10.77.0.0/16"),  // CIDR
    {0, 9}, ascii("10.77.0.1"),      // DNS
    {1},                             // Routes: u8 count
    {0, 14}, ascii("192.168.5.0/24"),  // Dest
    {10, 77, 0, 6},                  //   Via
    {2},                             // InternetEnabled
    {1, 2, 3, 4, 5, 6, 7, 8},        // PeersGeneration
    filled(32, 0xE1),                // ServerEphPub
    filled(32, 0x5E),                // ServerStaticPub
});

// The four traffic counters all differ, since they are neighbours of the same width and a swap
// would otherwise go unseen.
Heartbeat fixedHeartbeat() {
    Heartbeat m;
    m.ClientTime = 0x65A1B2C3;
    m.LocalIPs = {ipv4Endpoint(0xC0A80114u, 4000)};  // 192.168.1.20
    m.Status = 2;
    m.BytesIn = 0x1111;
    m.BytesOut = 0x2222;
    m.PacketsIn = 0x33;
    m.PacketsOut = 0x44;
    m.Paths = {{0x020000000002ull, PathP2P}, {0x020000000003ull, PathRelay}};
    m.BusyMAC = 0x020000000009ull;
    m.Watchers = {0x02000000000Aull};
    return m;
}

// A path entry is nine bytes, the MAC and one byte for the kind of path. BusyMAC stands between
// the two lists, so a wrong path count would shift it and the watchers.
const Bytes kHeartbeatWire = concat({
    {0, 0, 0, 0, 0x65, 0xA1, 0xB2, 0xC3},   // ClientTime
    {1, 4, 192, 168, 1, 20, 0x0F, 0xA0},    // LocalIPs: 192.168.1.20:4000
    {2},                                    // Status
    {0, 0, 0, 0, 0, 0, 0x11, 0x11},         // BytesIn
    {0, 0, 0, 0, 0, 0, 0x22, 0x22},         // BytesOut
    {0, 0, 0, 0, 0, 0, 0, 0x33},            // PacketsIn
    {0, 0, 0, 0, 0, 0, 0, 0x44},            // PacketsOut
    {2},                                    // Paths: u8 count
    {0, 0, 0x02, 0, 0, 0, 0, 0x02, 1},      //   MAC, Path p2p
    {0, 0, 0x02, 0, 0, 0, 0, 0x03, 2},      //   MAC, Path relay
    {0, 0, 0x02, 0, 0, 0, 0, 0x09},         // BusyMAC
    {1},                                    // Watchers: u8 count
    {0, 0, 0x02, 0, 0, 0, 0, 0x0A},
});

// Chosen to complement the register reply: an IPv6 endpoint, and a peer whose name and endpoint
// list are empty. DNS is also left unset, which pins how an empty string looks in the middle of a
// message.
HeartbeatAck fixedHeartbeatAck() {
    HeartbeatAck m;
    m.ServerTime = 0x65A1B2C4;
    m.AssignedIPs = {0x0A4D0005};
    m.MTU = 1380;
    m.HeartbeatInterval = 15;
    m.RelayEnabled = 1;
    m.ConfigVersion = 8;
    Endpoint six;  // [2001:db8::1]:3457
    six.Fam = FamIPv6;
    six.IP = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    six.Port = 3457;
    m.PublicEndpoint = six;
    m.EndpointChanged = 3;
    PeerInfo peer;
    peer.MAC = 0x020000000003ull;
    peer.IPs = {0x0A4D0007};
    peer.Flags = PeerFlagOnline;
    peer.OS = "rpi";
    m.Peers = {peer};
    m.BytesIn = 1000;
    m.BytesOut = 2000;
    m.PacketsIn = 10;
    m.PacketsOut = 20;
    m.Status = StatusOK;
    m.CIDR = "10.77.0.0/16";
    m.PeersGeneration = 42;
    // Without this flag the writer leaves out the eight generation bytes, whatever PeersGeneration
    // holds.
    m.HaveGeneration = true;
    return m;
}

// The family byte 6 makes the endpoint 19 bytes long (1 + 16 + 2) where IPv4 takes 7, so the
// fields behind it have no fixed offset. Its port is 0x0D, 0x81: 3328 + 129 = 3457.
const Bytes kHeartbeatAckWire = concat({
    {0, 0, 0, 0, 0x65, 0xA1, 0xB2, 0xC4},   // ServerTime
    {1, 10, 77, 0, 5},                      // AssignedIPs
    {0x05, 0x64},                           // MTU 1380
    {15},                                   // HeartbeatInterval
    {1},                                    // RelayEnabled
    {0, 0, 0, 8},                           // ConfigVersion
    {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0D, 0x81},  // [2001:db8::1]:3457
    {3},                                    // EndpointChanged
    {0x00, 0x01},                           // Peers: u16 count
    {0, 0, 0x02, 0, 0, 0, 0, 0x03},         //   MAC
    {1, 10, 77, 0, 7},                      //   IPs
    {0},                                    //   Eps: none
    {1},                                    //   Flags
    {0, 0},                                 //   Name: empty
    {0, 3, 'r', 'p', 'i'},                  //   OS
    {0, 0, 0, 0, 0, 0, 0x03, 0xE8},         // BytesIn 1000
    {0, 0, 0, 0, 0, 0, 0x07, 0xD0},         // BytesOut 2000
    {0, 0, 0, 0, 0, 0, 0, 10},              // PacketsIn
    {0, 0, 0, 0, 0, 0, 0, 20},              // PacketsOut
    {0},                                    // Status
    {0, 12}, ascii("10.77.0.0/16"),         // CIDR
    {0, 0},                                 // DNS: empty
    {0, 0, 0, 0, 0, 0, 0, 42},              // PeersGeneration, the optional tail
});

// The longest form, with keys and tag: 16 + 8 + 1 + 64 + 32 = 121 bytes. The start values are
// spaced so that the byte ranges of the fields do not overlap, and a misplaced key or tag is
// recognisable.
PunchInit fixedPunchInit() {
    PunchInit m;
    m.Salt = countingArray<16>(0xA0);
    m.Timestamp = 0x65A1B2C3;
    m.Type = PunchInitKeepalive;
    m.EphPub = countingArray<32>(0x20);
    m.StaticPub = countingArray<32>(0x40);
    m.HasKeys = true;
    m.AuthTag = counting(0x60, 32);
    return m;
}

const Bytes kPunchInitWire = concat({
    counting(0xA0, 16),                     // Salt
    {0, 0, 0, 0, 0x65, 0xA1, 0xB2, 0xC3},   // Timestamp
    {1},                                    // Type: keep-alive
    counting(0x20, 32),                     // EphPub
    counting(0x40, 32),                     // StaticPub
    counting(0x60, 32),                     // AuthTag
});

// The shortest form, 25 bytes: HasKeys is not set, so the message ends right after its type byte.
PunchInit fixedWake() {
    PunchInit m;
    m.Salt = countingArray<16>(0x70);
    m.Timestamp = 0x65A1B2C5;
    m.Type = PunchInitWake;
    return m;
}

const Bytes kWakeWire = concat({counting(0x70, 16), {0, 0, 0, 0, 0x65, 0xA1, 0xB2, 0xC5}, {2}});

// A non-zero status with no keys gives the 17-byte minimum, a salt and a status.
PunchResp fixedBareResp() {
    PunchResp m;
    m.Salt = countingArray<16>(0xB0);
    m.Status = 4;
    return m;
}

const Bytes kBareRespWire = concat({counting(0xB0, 16), {4}});

// Keys without a tag: 81 bytes. AuthTag must come back empty here instead of being filled from the
// key bytes.
PunchResp fixedRespWithKeys() {
    PunchResp m;
    m.Salt = countingArray<16>(0xC0);
    m.EphPub = countingArray<32>(0x01);
    m.StaticPub = countingArray<32>(0x21);
    m.HasKeys = true;
    return m;
}

const Bytes kRespWithKeysWire = concat({counting(0xC0, 16), {0}, counting(0x01, 32), counting(0x21, 32)});

// Each entry takes 40 bytes, a MAC and a 32-byte key, so the two peers and the 10-byte head make
// 90. The different key starts show whether a key stayed with its own MAC.
PeerKeysMsg fixedPeerKeys() {
    PeerKeysMsg m;
    m.Generation = 0x0102030405060708ull;
    m.Peers = {{0x020000000002ull, countingArray<32>(0x01)}, {0x020000000003ull, countingArray<32>(0x81)}};
    return m;
}

const Bytes kPeerKeysWire = concat({
    {1, 2, 3, 4, 5, 6, 7, 8},        // Generation
    {0x00, 0x02},                    // u16 count
    {0, 0, 0x02, 0, 0, 0, 0, 0x02},  // MAC
    counting(0x01, 32),              // StaticPub
    {0, 0, 0x02, 0, 0, 0, 0, 0x03},
    counting(0x81, 32),
});

// The functions hide the record type, which lets messages of different types share one table and
// one loop.
struct FixedWire {
    const char* name;
    Bytes wire;
    std::function<Bytes()> write;
    // The record the reader makes of `wire` and the one it must make, as text.
    std::function<std::pair<std::string, std::string>(const Bytes&)> read;
};

template <typename T>
FixedWire fixedWire(const char* name, const Bytes& wire, T (*make)()) {
    // The lambdas capture the builder function itself and not a record, so each call starts from a
    // fresh one and writing cannot influence reading.
    return {name, wire, [make] { return make().marshal(); },
            [make](const Bytes& bytes) {
                T got;
                // A refused message yields a text that no describe produces, so the comparison
                // fails visibly. The literal is wrapped in std::string because both returns of the
                // lambda must have the same type.
                if (!T::parse(bytes.data(), bytes.size(), got)) return std::make_pair(std::string("no parse"), describe(make()));
                return std::make_pair(describe(got), describe(make()));
            }};
}

TEST(Messages, FixedWireFormsBothWays) {
    const std::vector<FixedWire> cases = {
        fixedWire("RegisterOk", kRegisterOkWire, fixedRegisterOk),
        fixedWire("Heartbeat", kHeartbeatWire, fixedHeartbeat),
        fixedWire("HeartbeatAck", kHeartbeatAckWire, fixedHeartbeatAck),
        fixedWire("PunchInit with keys and tag", kPunchInitWire, fixedPunchInit),
        fixedWire("PunchInit wake", kWakeWire, fixedWake),
        fixedWire("PunchResp bare", kBareRespWire, fixedBareResp),
        fixedWire("PunchResp with keys", kRespWithKeysWire, fixedRespWithKeys),
        fixedWire("PeerKeysMsg", kPeerKeysWire, fixedPeerKeys),
    };
    for (const FixedWire& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as hex text so that a failure prints two strings whose first difference gives
        // the byte offset.
        EXPECT_EQ(hexOf(c.write()), hexOf(c.wire));
        const auto [got, want] = c.read(c.wire);
        EXPECT_EQ(got, want);
    }
}

// ---- Round trips: marshal, parse, marshal again gives the same bytes ----

RegisterOk fullRegisterOk() {
    // ProtoVersion stays at its default, under which routes and the peer generation are sent;
    // RegisterReplyVersions lowers it to see them go.
    RegisterOk m;
    m.Status = StatusOK;
    m.Salt = array<16>(3);
    m.MTU = 1400;
    m.HeartbeatInterval = 20;
    m.RelayEnabled = 1;
    m.AssignedIPs = {0x0A000001, 0x0A000002};
    Endpoint six;
    six.Fam = FamIPv6;
    six.IP[0] = 0xFD;
    six.Port = 9;
    m.PublicEndpoint = six;
    m.Peers = {samplePeer(1), samplePeer(2)};
    // Mixes address families within one list, so the reader must take each endpoint's size from
    // its own family byte.
    m.Peers[1].Eps = {ipv4Endpoint(0x01010101u, 1), six};
    m.ConfigVersion = 12;
    m.CIDR = "10.0.0.0/24";
    m.DNS = "10.0.0.1";
    m.Routes = {{"192.168.5.0/24", 0x0A000007}};
    m.InternetEnabled = 1;
    m.PeersGeneration = 44;
    m.ServerEphPub = filled(32, 8);
    m.ServerStaticPub = filled(32, 9);
    return m;
}

HeartbeatAck fullHeartbeatAck() {
    HeartbeatAck m;
    m.ServerTime = 1234;
    m.AssignedIPs = {0x0A000001};
    m.MTU = 1280;
    m.PublicEndpoint = ipv4Endpoint(0x08080404u, 3457);
    m.EndpointChanged = 1;
    m.Peers = {samplePeer(5)};
    m.BytesIn = 1;
    m.PacketsOut = 4;
    m.CIDR = "10.0.0.0/24";
    m.PeersGeneration = 77;
    m.HaveGeneration = true;
    return m;
}

template <typename T>
Bytes reMarshal(const Bytes& wire) {
    T record;
    // Empty bytes stand for a refused message. The records here never marshal to nothing, so the
    // callers can tell the two apart.
    if (!T::parse(wire.data(), wire.size(), record)) return {};
    return record.marshal();
}

struct RoundTrip {
    const char* name;
    Bytes wire;
    std::function<Bytes(const Bytes&)> again;
};

// Builds new records on each call, one entry per wire form. RoundTrips and TruncationsFailCleanly
// both use the list, so a new message type added here gets both checks.
std::vector<RoundTrip> roundTrips() {
    RegisterReq withKeys = sampleRequest();
    withKeys.ClientEphPub = filled(32, 1);
    withKeys.ClientStaticPub = filled(32, 2);
    Heartbeat hb;
    hb.ClientTime = 5;
    hb.LocalIPs = {ipv4Endpoint(0xC0A80102u, 4000)};
    hb.BytesOut = 99;
    hb.Paths = {{7, PathP2P}, {8, PathRelay}};
    hb.BusyMAC = 3;
    hb.Watchers = {1, 2};
    PunchInit punch;
    punch.Salt = array<16>(4);
    punch.Timestamp = 66;
    punch.Type = PunchInitWake;
    punch.HasKeys = true;
    punch.EphPub = array<32>(5);
    punch.AuthTag = filled(32, 6);
    PunchResp bare;
    bare.Salt = array<16>(7);
    DeviceInfo dev;
    dev.MAC = 9;
    // In UTF-8 each Cyrillic letter takes two bytes, so these six characters need a length of 10.
    // A prefix counting characters would cut the name.
    dev.Name = "Борт 1";
    dev.Serial = "SN";
    dev.BusyMAC = 4;
    DirectoryOk dir;
    dir.Status = StatusPendingApproval;
    dir.Devices = {dev, dev};
    ResolveOk res;
    res.Peers = {samplePeer(3)};
    PeerKeysMsg keys;
    keys.Peers = {{1, array<32>(1)}, {2, array<32>(2)}};
    Directory d;
    d.Flags = 3;
    Resolve rq;
    rq.Mode = ResolveByMAC;
    rq.MAC = 0x020000000009ull;
    Discover probe;
    probe.Timestamp = 1;
    DiscoverOk reply;
    reply.NetworkName = "Главная сеть";
    return {
        {"RegisterReq", sampleRequest().marshal(), reMarshal<RegisterReq>},
        {"RegisterReq with keys", withKeys.marshal(), reMarshal<RegisterReq>},
        {"RegisterOk", fullRegisterOk().marshal(), reMarshal<RegisterOk>},
        {"Heartbeat", hb.marshal(), reMarshal<Heartbeat>},
        {"HeartbeatAck", fullHeartbeatAck().marshal(), reMarshal<HeartbeatAck>},
        {"PunchInit", punch.marshal(), reMarshal<PunchInit>},
        {"PunchResp", bare.marshal(), reMarshal<PunchResp>},
        {"DeviceInfo", dev.marshal(), reMarshal<DeviceInfo>},
        {"Directory", d.marshal(), reMarshal<Directory>},
        {"DirectoryOk", dir.marshal(), reMarshal<DirectoryOk>},
        {"Resolve", rq.marshal(), reMarshal<Resolve>},
        {"ResolveOk", res.marshal(), reMarshal<ResolveOk>},
        {"PeerKeysMsg", keys.marshal(), reMarshal<PeerKeysMsg>},
        {"Discover", probe.marshal(), reMarshal<Discover>},
        {"DiscoverOk", reply.marshal(), reMarshal<DiscoverOk>},
    };
}

TEST(Messages, RoundTrips) {
    for (const RoundTrip& c : roundTrips()) {
        SCOPED_TRACE(c.name);
        // A refused marshal and a refused parse both give empty bytes, and those would compare
        // equal below; without this check a message that cannot be written would pass.
        ASSERT_FALSE(c.wire.empty());
        EXPECT_EQ(c.again(c.wire), c.wire);
    }
}

TEST(Messages, RoundTripKeepsFields) {
    // Matching bytes alone do not show that the values are in the members callers read, so some
    // deep ones are looked at directly: a nested endpoint, a route and a trailing key.
    RegisterOk ok = parsed<RegisterOk>(fullRegisterOk().marshal());
    ASSERT_EQ(ok.Peers.size(), 2u);
    EXPECT_EQ(ok.Peers[1].Eps[1].Fam, FamIPv6);
    ASSERT_EQ(ok.Routes.size(), 1u);
    EXPECT_EQ(ok.Routes[0].Dest, "192.168.5.0/24");
    EXPECT_EQ(ok.Routes[0].Via, 0x0A000007u);
    EXPECT_EQ(ok.PeersGeneration, 44u);
    EXPECT_EQ(ok.ServerStaticPub, filled(32, 9));

    HeartbeatAck ack = parsed<HeartbeatAck>(fullHeartbeatAck().marshal());
    EXPECT_TRUE(ack.HaveGeneration);
    EXPECT_EQ(ack.PeersGeneration, 77u);
    EXPECT_EQ(ack.PublicEndpoint.toString(), "8.8.4.4:3457");
}

// Every cut of a valid message either fails or is one of the lengths that
// the record's optional tail allows; no cut reads past its end.
TEST(Messages, TruncationsFailCleanly) {
    for (const RoundTrip& c : roundTrips()) {
        SCOPED_TRACE(c.name);
        for (std::size_t n = 0; n < c.wire.size(); ++n) {
            // Each cut is a vector of its own and not a shorter length over the full buffer, so a
            // read past the end leaves the allocation, where a memory checker can see it.
            Bytes cut(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(n));
            Bytes again = c.again(cut);
            if (!again.empty()) {
                // An accepted cut must marshal to exactly itself. If the reader filled a missing
                // field with a default, the writer would put that field back and the result would
                // be longer than the cut.
                EXPECT_EQ(again, cut) << "cut at " << n;
            }
        }
    }
    // The tails that may legitimately end a message early.
    RegisterReq withKeys = sampleRequest();
    withKeys.ClientEphPub = filled(32, 1);
    withKeys.ClientStaticPub = filled(32, 2);
    Bytes req = withKeys.marshal();
    // Removes the 64 bytes of the two client keys, which leaves a complete request without keys.
    req.erase(req.end() - 64, req.end());
    EXPECT_TRUE(parsed<RegisterReq>(req).ClientEphPub.empty());
    Bytes ack = fullHeartbeatAck().marshal();
    // Removes the eight-byte generation; the reader must accept the rest and report that it has
    // none.
    ack.erase(ack.end() - 8, ack.end());
    EXPECT_FALSE(parsed<HeartbeatAck>(ack).HaveGeneration);
}

// ---- Coordinator session edge cases ----

TEST(Messages, RegisterRequestVersionsAndKeys) {
    RegisterReq v4req = sampleRequest();
    v4req.ProtoVersion = 4;
    v4req.Platform = "rpi";
    v4req.Serial = "S";
    RegisterReq v5empty = sampleRequest();
    v5empty.Platform.clear();
    // A version 5 request spends two bytes on each empty string, platform and serial. Version 4
    // leaves both out, lengths included, so it is exactly four bytes shorter even though the
    // fields are set.
    const std::size_t base = v5empty.marshal().size() - 4;  // without the two lengths
    EXPECT_EQ(v4req.marshal().size(), base);
    EXPECT_EQ(parsed<RegisterReq>(v4req.marshal()).Platform, "");

    RegisterReq halfKeys = sampleRequest();
    // The keys go out as a pair: with one of them missing neither is written, and the message
    // equals one without keys.
    halfKeys.ClientEphPub = filled(32, 1);
    EXPECT_EQ(halfKeys.marshal(), sampleRequest().marshal());

    EXPECT_EQ(sampleRequest().marshal()[1], 0);
    Bytes reserved = sampleRequest().marshal();
    // Writers send zero in the reserved byte, but readers must accept other values.
    reserved[1] = 7;
    EXPECT_TRUE(parses<RegisterReq>(reserved));

    // The tail is either absent or exactly two 32-byte keys; 63 and 65 bytes are refused, not
    // rounded.
    for (std::size_t tail : {0u, 63u, 64u, 65u}) {
        SCOPED_TRACE(tail);
        Bytes wire = concat({sampleRequest().marshal(), filled(tail, 0xAB)});
        RegisterReq m;
        // A stale three-byte key that parse has to clear when the message brings none, or replace
        // when it does. The expected size is tail / 2: 0 or 32.
        m.ClientEphPub = filled(3, 3);
        bool ok = RegisterReq::parse(wire.data(), wire.size(), m);
        EXPECT_EQ(ok, tail == 0 || tail == 64);
        if (ok) {
            EXPECT_EQ(m.ClientEphPub.size(), tail / 2);
        }
    }
}

TEST(Messages, RegisterReplyVersions) {
    // Version 1 replies carry no routes, internet flag or generation, so these come back as
    // defaults although the record being written had them set.
    RegisterOk v1 = fullRegisterOk();
    v1.ProtoVersion = 1;
    v1.ServerEphPub.clear();
    RegisterOk got1 = parsed<RegisterOk>(v1.marshal());
    EXPECT_TRUE(got1.Routes.empty());
    EXPECT_EQ(got1.InternetEnabled, 0);
    EXPECT_EQ(got1.PeersGeneration, 0u);

    RegisterOk v3 = fullRegisterOk();
    v3.ProtoVersion = 3;
    RegisterOk got3 = parsed<RegisterOk>(v3.marshal());
    EXPECT_EQ(got3.Routes.size(), 1u);
    EXPECT_EQ(got3.InternetEnabled, 1);
    EXPECT_EQ(got3.PeersGeneration, 0u);
    // Between version 3 and the default version just the eight generation bytes may differ; the
    // key tail is sent by both.
    EXPECT_EQ(v3.marshal().size() + 8, fullRegisterOk().marshal().size());
}

TEST(Messages, WritersCutLargeListsToTheReadersLimits) {
    RegisterOk routes = fullRegisterOk();
    routes.Routes.assign(40, ManagedRoute{"10.9.0.0/16", 1});
    // Index 31 is the last entry that fits, so finding "last" at the back shows that the first 32
    // routes are kept and the surplus is cut from the end.
    routes.Routes[31].Dest = "last";
    RegisterOk gotRoutes = parsed<RegisterOk>(routes.marshal());
    ASSERT_EQ(gotRoutes.Routes.size(), maxRoutes);
    EXPECT_EQ(gotRoutes.Routes.back().Dest, "last");

    ResolveOk peers;
    // The MAC equals the index, so 511 at the back means that the first 512 of 600 peers were kept
    // in order.
    for (std::uint64_t i = 0; i < 600; ++i) peers.Peers.push_back(samplePeer(i));
    ResolveOk gotPeers = parsed<ResolveOk>(peers.marshal());
    ASSERT_EQ(gotPeers.Peers.size(), maxPeers);
    EXPECT_EQ(gotPeers.Peers.back().MAC, 511u);

    Heartbeat hb;
    // Writers shorten these lists silently, which differs from the fields in
    // MarshalRefusesOverflowingFields, where marshal returns nothing.
    hb.Paths.assign(70, PeerPath{1, PathP2P});
    hb.Watchers.assign(40, 1);
    Heartbeat gotHb = parsed<Heartbeat>(hb.marshal());
    EXPECT_EQ(gotHb.Paths.size(), maxPaths);
    EXPECT_EQ(gotHb.Watchers.size(), maxWatchers);

    DirectoryOk dir;
    dir.Devices.resize(600);
    dir.Devices[511].Name = "last";
    DirectoryOk gotDir = parsed<DirectoryOk>(dir.marshal());
    ASSERT_EQ(gotDir.Devices.size(), maxDevices);
    EXPECT_EQ(gotDir.Devices.back().Name, "last");

    PeerKeysMsg keys;
    keys.Peers.resize(600);
    EXPECT_EQ(parsed<PeerKeysMsg>(keys.marshal()).Peers.size(), maxPeers);
}

// Builds a wire form, then overwrites bytes at an offset to forge a count.
Bytes patched(Bytes wire, std::size_t offset, Bytes with) {
    // Overwrites in place and does not grow the wire, so the offset plus the new bytes must fit
    // inside it; nothing checks this. The wire is taken by value, so the caller's copy stays
    // usable for the next case.
    std::copy(with.begin(), with.end(), wire.begin() + static_cast<std::ptrdiff_t>(offset));
    return wire;
}

TEST(Messages, ReadersRefuseCountsOverTheirLimits) {
    ResolveOk noPeers;
    Bytes resolve = noPeers.marshal();
    // Guards the offset used below: the two-byte peer count is at 22 only while the empty reply is
    // 24 bytes long.
    ASSERT_EQ(resolve.size(), 24u);
    PeerInfo nineIPs = samplePeer(1);
    nineIPs.IPs.assign(9, 1);
    PeerInfo nineEps = samplePeer(1);
    nineEps.Eps.assign(9, ipv4Endpoint(0x01010101u, 1));
    ResolveOk withNineIPs;
    withNineIPs.Peers = {nineIPs};
    ResolveOk withNineEps;
    withNineEps.Peers = {nineEps};

    Heartbeat hb;
    // 42 is 8 for the time, 1 for the endpoint count, 1 for the status and 4 times 8 for the
    // counters. With no paths, the count byte and the eight bytes of BusyMAC put the watcher count
    // at 51.
    Bytes hbWire = hb.marshal();  // path count at 42, watcher count at 51
    ASSERT_EQ(hbWire.size(), 52u);

    RegisterOk ok = fullRegisterOk();
    ok.Routes.clear();
    ok.ServerEphPub.clear();
    Bytes okWire = ok.marshal();
    // Clearing one server key removes the key tail, so with no routes the message ends in the
    // route count, one flag byte and eight generation bytes. The count is the tenth byte from the
    // end.
    const std::size_t routeCount = okWire.size() - 1 - 1 - 8;  // before InternetEnabled, generation

    struct Case {
        const char* name;
        Bytes wire;
        std::function<bool(const Bytes&)> parse;
        bool ok;
    };
    // The cases for 65 paths and 33 watchers supply all the bytes those counts call for, 585 and
    // 264, so the message would fit if the count were allowed, and only the limit can refuse it.
    // Their partners with 64 and 32 show that the limit itself is still accepted.
    const std::vector<Case> cases = {
        {"peer count 513", patched(resolve, 22, {0x02, 0x01}), parses<ResolveOk>, false},
        {"peer with 9 addresses", withNineIPs.marshal(), parses<ResolveOk>, false},
        {"peer with 9 endpoints", withNineEps.marshal(), parses<ResolveOk>, false},
        {"path count 64, entries missing", patched(hbWire, 42, {64}), parses<Heartbeat>, false},
        {"path count 65", concat({patched(hbWire, 42, {65}), filled(65 * 9, 0)}), parses<Heartbeat>, false},
        {"path count 64", concat({Bytes(hbWire.begin(), hbWire.begin() + 42), {64},
                                  filled(64 * 9, 0), filled(9, 0)}), parses<Heartbeat>, true},
        {"watcher count 33", concat({patched(hbWire, 51, {33}), filled(33 * 8, 0)}), parses<Heartbeat>, false},
        {"watcher count 32", concat({patched(hbWire, 51, {32}), filled(32 * 8, 0)}), parses<Heartbeat>, true},
        {"route count 33", patched(okWire, routeCount, {33}), parses<RegisterOk>, false},
        {"device count 513", Bytes{0, 0x02, 0x01}, parses<DirectoryOk>, false},
        {"device count 0", Bytes{0, 0, 0}, parses<DirectoryOk>, true},
        {"peer keys 513", concat({filled(8, 0), {0x02, 0x01}}), parses<PeerKeysMsg>, false},
        {"peer keys 0", filled(10, 0), parses<PeerKeysMsg>, true},
        {"peer key 31 bytes", concat({filled(8, 0), {0, 1}, filled(8 + 31, 1)}), parses<PeerKeysMsg>, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(c.wire), c.ok);
    }
}

TEST(Messages, HeartbeatAckGenerationTail) {
    HeartbeatAck m = fullHeartbeatAck();
    m.HaveGeneration = false;
    Bytes base = m.marshal();
    // The tail must be exactly one generation or nothing; 16 bytes are refused even though the
    // first eight could be read.
    for (std::size_t tail : {0u, 4u, 8u, 16u}) {
        SCOPED_TRACE(tail);
        Bytes wire = concat({base, filled(tail, 1)});
        HeartbeatAck got;
        // Set beforehand so that parse has to clear it when there is no tail.
        got.HaveGeneration = true;
        bool ok = HeartbeatAck::parse(wire.data(), wire.size(), got);
        EXPECT_EQ(ok, tail == 0 || tail == 8);
        if (ok) {
            EXPECT_EQ(got.HaveGeneration, tail == 8);
        }
    }
}

// ---- Punch tails ----

TEST(Messages, PunchSizesAndTails) {
    PunchInit init;
    PunchResp resp;
    // The fixed parts are 16 + 8 + 1 = 25 bytes for the request and 16 + 1 = 17 for the answer.
    // Keys add 64 to either and a tag another 32.
    EXPECT_EQ(init.marshal().size(), 25u);
    EXPECT_EQ(resp.marshal().size(), 17u);
    init.HasKeys = resp.HasKeys = true;
    EXPECT_EQ(init.marshal().size(), 89u);
    EXPECT_EQ(resp.marshal().size(), 81u);
    init.AuthTag = resp.AuthTag = filled(32, 1);
    EXPECT_EQ(init.marshal().size(), 121u);
    EXPECT_EQ(resp.marshal().size(), 113u);
    // A tag that is not 32 bytes long is left out without an error, so the message shrinks to the
    // form with keys only. Callers have to check the tag size themselves if they need it sent.
    init.AuthTag = filled(31, 1);
    EXPECT_EQ(init.marshal().size(), 89u);
    init.HasKeys = false;
    // Without keys even a full tag is dropped. It would make a 32-byte tail, which the loop below
    // shows readers refuse.
    init.AuthTag = filled(32, 1);
    EXPECT_EQ(init.marshal().size(), 25u);

    const Bytes fixedInit = PunchInit{}.marshal();
    const Bytes fixedResp = PunchResp{}.marshal();
    for (std::size_t tail : {0u, 1u, 32u, 63u, 64u, 65u, 96u, 97u}) {
        SCOPED_TRACE(tail);
        // The tail's length alone tells the three forms apart: nothing, keys, or keys and tag.
        bool expected = tail == 0 || tail == 64 || tail == 96;
        Bytes wire = concat({fixedInit, counting(1, tail)});
        PunchInit got;
        // Leftovers from an earlier use of the record; a shorter message must clear both the tag
        // and the flag.
        got.AuthTag = filled(5, 5);
        got.HasKeys = true;
        ASSERT_EQ(PunchInit::parse(wire.data(), wire.size(), got), expected);
        if (expected) {
            EXPECT_EQ(got.HasKeys, tail != 0);
            EXPECT_EQ(got.AuthTag.size(), tail == 96 ? 32u : 0u);
            if (tail >= 64) {
                // The tail counts up from 1, so the first key takes 1 to 32 and the second 33 to
                // 64, ending in 64.
                EXPECT_EQ(got.StaticPub[31], 64);
            }
        }
        EXPECT_EQ(parses<PunchResp>(concat({fixedResp, counting(1, tail)})), expected);
    }
    EXPECT_FALSE(parses<PunchInit>(Bytes(fixedInit.begin(), fixedInit.end() - 1)));
}

// ---- Directory, resolve ----

TEST(Messages, FixedSizeRequests) {
    EXPECT_EQ(Directory{}.marshal(), Bytes{0});
    EXPECT_FALSE(parses<Directory>(Bytes{}));
    // One extra byte is refused too: these requests have an exact size, not a minimum.
    EXPECT_FALSE(parses<Directory>(Bytes{0, 0}));
    EXPECT_EQ(Resolve{}.marshal().size(), 13u);
    EXPECT_FALSE(parses<Resolve>(filled(12, 0)));
    EXPECT_TRUE(parses<Resolve>(filled(13, 0)));
    EXPECT_FALSE(parses<Resolve>(filled(14, 0)));
    // An empty device is 8 for the MAC, three empty strings of 2, 1 for the online flag, and 8
    // each for LastSeen and BusyMAC: 31 bytes.
    EXPECT_EQ(DeviceInfo{}.marshal().size(), 31u);
    EXPECT_EQ(DirectoryOk{}.marshal().size(), 3u);
    EXPECT_EQ(PeerKeysMsg{}.marshal().size(), 10u);
    EXPECT_FALSE(parses<DeviceInfo>(concat({DeviceInfo{}.marshal(), {0}})));
}

// ---- Name probe ----

TEST(Messages, DiscoverTrailingByte) {
    Discover q;
    const Bytes plain = q.marshal();
    ASSERT_EQ(plain.size(), 24u);
    struct Case {
        Bytes tail;
        bool ok;
        bool wantName;
    };
    // Only the value 1 asks for the name. A 0 or a 2 is accepted but means no, while a second
    // extra byte makes the whole message invalid.
    const std::vector<Case> cases = {
        {{}, true, false}, {{1}, true, true}, {{0}, true, false},
        {{2}, true, false}, {{1, 0}, false, false},
    };
    for (const Case& c : cases) {
        Bytes wire = concat({plain, c.tail});
        Discover got;
        // Starts as the opposite of the expected value, so parse must write it even when the byte
        // is absent.
        got.WantName = !c.wantName;
        ASSERT_EQ(Discover::parse(wire.data(), wire.size(), got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got.WantName, c.wantName);
        }
    }
    EXPECT_FALSE(parses<Discover>(filled(23, 0)));
}

TEST(Messages, DiscoverReplyName) {
    DiscoverOk nameless;
    nameless.PublicEndpoint = ipv4Endpoint(0x01020304u, 5);
    Bytes wire = nameless.marshal();
    ASSERT_EQ(wire.size(), 32u);
    DiscoverOk six = nameless;
    six.PublicEndpoint.Fam = FamIPv6;
    // The family set in the endpoint decides how much of its address is written: 16 bytes in place
    // of 4 turns 32 into 44.
    EXPECT_EQ(six.marshal().size(), 44u);

    // The name is taken as raw bytes, so neither a zero nor an invalid UTF-8 byte ends or spoils
    // it. The expected string needs its explicit length of 3, since it starts with a zero.
    Bytes named = concat({wire, {0, 0xFF, 'x'}});
    EXPECT_EQ(parsed<DiscoverOk>(named).NetworkName, std::string("\0\xFFx", 3));

    Bytes family5 = wire;
    // 1 for the status, 16 for the salt, 2 for the MTU, 1 for the interval, 1 for the relay flag
    // and 4 for the config version put the family at 25. With an unknown family the address length
    // cannot be known, so the reader has to refuse.
    family5[25] = 5;  // the endpoint's family byte
    EXPECT_FALSE(parses<DiscoverOk>(family5));
    EXPECT_FALSE(parses<DiscoverOk>(Bytes(wire.begin(), wire.begin() + 31)));
}

TEST(Messages, SelfTestPasses) {
    std::string error = "untouched";
    EXPECT_TRUE(messagesSelfTest(error));
    // On success the caller's text must be left alone, so the string is tested and not just the
    // verdict.
    EXPECT_EQ(error, "untouched");
}

// ---- Fields that their prefixes cannot express ----

TEST(Messages, MarshalRefusesOverflowingFields) {
    RegisterReq longName = sampleRequest();
    // A 16-bit length reaches 65535 and an 8-bit count 255, so this name and the 256 endpoints
    // below are each one too many.
    longName.Hostname.assign(65536, 'h');
    RegisterReq manyEndpoints = sampleRequest();
    manyEndpoints.LocalIPs.assign(256, ipv4Endpoint(0x01010101u, 1));
    HeartbeatAck longDns = fullHeartbeatAck();
    longDns.DNS.assign(70000, 'd');
    ResolveOk longPeerName;
    longPeerName.Peers = {samplePeer(1)};
    // The oversized string sits inside a list entry, so the failure has to travel up from the peer
    // to the whole message.
    longPeerName.Peers[0].OS.assign(65536, 'o');
    DirectoryOk longSerial;
    longSerial.Devices.resize(1);
    longSerial.Devices[0].Serial.assign(65536, 's');

    struct Case {
        const char* name;
        std::function<Bytes(std::string*)> marshal;
    };
    // The lambdas refer to the records above and do not copy them, so those must outlive the loop.
    const std::vector<Case> cases = {
        {"hostname", [&](std::string* e) { return longName.marshal(e); }},
        {"local endpoints", [&](std::string* e) { return manyEndpoints.marshal(e); }},
        {"dns", [&](std::string* e) { return longDns.marshal(e); }},
        {"peer os", [&](std::string* e) { return longPeerName.marshal(e); }},
        {"device serial", [&](std::string* e) { return longSerial.marshal(e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A field that does not fit voids the whole message: no partial bytes come out, and the
        // reason goes to the error text.
        EXPECT_TRUE(c.marshal(&error).empty());
        EXPECT_FALSE(error.empty());
        // The error pointer is optional; passing null loses the reason but not the refusal.
        EXPECT_TRUE(c.marshal(nullptr).empty());
    }
    std::string error;
    manyEndpoints.marshal(&error);
    EXPECT_EQ(error, "wire: a list of 256 entries does not fit its 8-bit count");

    // Just within the prefixes still goes out whole.
    RegisterReq longest = sampleRequest();
    longest.Hostname.assign(65535, 'h');
    EXPECT_EQ(parsed<RegisterReq>(longest.marshal()).Hostname.size(), 65535u);
}

}  // namespace
}  // namespace orvix
