// Writes the seed corpus of the fuzz targets: valid messages made by the
// library's own writers, and a few edge cases beside them. The output is
// the same on every run, so the seeds in the repository can be rebuilt
// and compared: `corpus_gen fuzz/corpus`.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/corpus_files.h"
#include "fuzz/fixed_pair.h"
#include "fuzz/message_check.h"
#include "overlay/client/sealed_file.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/deployment.h"
#include "overlay/protocol/hex_text.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/secretkey.h"
#include "overlay/protocol/wire.h"
#include "overlay/protocol/x25519.h"
#include "station/board/ssh_frames.h"

namespace {

using namespace orvix;

using orvix::fuzz::putU16;

// The target is the folder and the name is the file. putSeed truncates a file that is already
// there, so a second seed with the same pair replaces the first, and names must be unique within a
// target. Nothing is deleted either: a seed renamed here leaves its old file in the corpus folder.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    orvix::fuzz::putSeed(target, name, bytes);
}

// Copies the text byte for byte, with no terminating zero, so line ends and trailing spaces in a
// literal reach the target as written.
void putText(const std::string& target, const std::string& name, const std::string& text) {
    put(target, name, Bytes(text.begin(), text.end()));
}

// Puts the selector byte that many targets read first, a record type or a mode, ahead of the bytes
// it applies to.
Bytes concat(std::uint8_t first, const Bytes& rest) {
    // Braces matter here: Bytes b{first} is one byte with that value, while Bytes b(first) would
    // be that many zero bytes.
    Bytes b{first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A constant fill instead of random bytes keeps the output the same on every run. Each record
// takes a different value, so its salt is easy to find in a hex dump.
SaltBytes salt(std::uint8_t v) {
    SaltBytes s;
    s.fill(v);
    return s;
}

Endpoint ipv6Endpoint() {
    Endpoint ep;
    ep.Fam = FamIPv6;
    ep.IP[15] = 1;
    ep.Port = 5;
    return ep;
}

PeerInfo peer(std::uint64_t mac) {
    PeerInfo p;
    p.MAC = mac;
    p.IPs = {0x0A000002, 0x0A000003};
    p.Eps = {ipv4Endpoint(0xC0A80002, 40000), ipv6Endpoint()};
    p.Flags = PeerFlagOnline | PeerFlagRelay;
    p.Name = "board-1";
    p.OS = "linux";
    return p;
}

// One record of each kind with its optional parts, keyed by packet type.
std::vector<std::pair<std::uint8_t, std::pair<std::string, Bytes>>> records() {
    // The name becomes a file name in the messages, packet and receive folders alike, so it must
    // be unique across all types, not just within its own.
    std::vector<std::pair<std::uint8_t, std::pair<std::string, Bytes>>> out;
    auto add = [&](std::uint8_t type, const std::string& name, const Bytes& payload) {
        out.push_back({type, {name, payload}});
    };

    // One object is marshalled three times, and each call takes the fields as they stand at that
    // point. Moving an assignment across an add changes the seeds on both sides of it.
    RegisterReq req;
    req.Salt = salt(0x11);
    // Times are constants because a clock reading would make each run write different files.
    req.Timestamp = 1767000000;
    req.Hostname = "station";
    req.OS = "Linux 6.1";
    req.ClientVer = "1.0.0";
    req.Label = "win:station";
    req.Platform = "windows";
    req.Serial = "SN123";
    req.LocalIPs = {ipv4Endpoint(0xC0A80001, 50000)};
    req.RequestedIPs = {0x0A000001};
    add(TypeRegister, "register_req_v5", req.marshal());
    req.ClientEphPub = Bytes(32, 0x21);
    req.ClientStaticPub = Bytes(32, 0x22);
    add(TypeRegister, "register_req_v5_keys", req.marshal());
    // The two keys set above are still in the record, so this seed differs from the one before it
    // only in the version asked of marshal.
    req.ProtoVersion = 4;
    add(TypeRegister, "register_req_v4", req.marshal());

    RegisterOk ok;
    ok.Salt = salt(0x33);
    ok.MTU = 1380;
    ok.HeartbeatInterval = 20;
    ok.RelayEnabled = 1;
    ok.AssignedIPs = {0x0A000001};
    ok.PublicEndpoint = ipv4Endpoint(0x01020304, 50000);
    ok.Peers = {peer(0x02AABBCCDD01)};
    ok.ConfigVersion = 3;
    ok.CIDR = "10.0.0.0/24";
    ok.DNS = "10.0.0.53";
    ok.Routes = {{"192.168.10.0/24", 0x0A000002}};
    ok.InternetEnabled = 1;
    ok.PeersGeneration = 9;
    ok.ServerEphPub = Bytes(32, 0x41);
    ok.ServerStaticPub = Bytes(32, 0x42);
    add(TypeRegisterOk, "register_ok_v5_keys", ok.marshal());
    // Only the ephemeral key is cleared. The static key and the fields set above stay in the
    // record when it is marshalled as version 1.
    ok.ProtoVersion = 1;
    ok.ServerEphPub.clear();
    add(TypeRegisterOk, "register_ok_v1", ok.marshal());

    Heartbeat hb;
    hb.ClientTime = 1767000001;
    hb.LocalIPs = {ipv4Endpoint(0xC0A80001, 50000)};
    hb.BytesIn = 1000;
    hb.PacketsOut = 7;
    hb.Paths = {{0x02AABBCCDD01, PathP2P}, {0x02AABBCCDD02, PathRelay}};
    hb.Watchers = {0x02AABBCCDD03};
    add(TypeHeartbeat, "heartbeat", hb.marshal());

    HeartbeatAck ack;
    ack.ServerTime = 1767000002;
    ack.AssignedIPs = {0x0A000001};
    ack.MTU = 1380;
    ack.PublicEndpoint = ipv6Endpoint();
    ack.Peers = {peer(0x02AABBCCDD01), peer(0x02AABBCCDD02)};
    ack.CIDR = "10.0.0.0/24";
    add(TypeHeartbeatAck, "heartbeat_ack", ack.marshal());
    // The flag and the number are set together. The seed before has neither, so the pair covers
    // the acknowledgement with and without its generation.
    ack.HaveGeneration = true;
    ack.PeersGeneration = 10;
    add(TypeHeartbeatAck, "heartbeat_ack_generation", ack.marshal());

    PunchInit pi;
    pi.Salt = salt(0x51);
    pi.Timestamp = 1767000003;
    add(TypePunchInit, "punch_init", pi.marshal());
    // Keys, tag and type change together, so this seed is the full form and the one above the
    // short form. The relayed copies made in writeMessagesAndPackets come from both.
    pi.HasKeys = true;
    pi.EphPub.fill(0x52);
    pi.StaticPub.fill(0x53);
    pi.AuthTag = Bytes(32, 0x54);
    pi.Type = PunchInitWake;
    add(TypePunchInit, "punch_init_keys_tag", pi.marshal());

    PunchResp pr;
    pr.Salt = salt(0x61);
    pr.HasKeys = true;
    pr.EphPub.fill(0x62);
    pr.StaticPub.fill(0x63);
    add(TypePunchResp, "punch_resp_keys", pr.marshal());

    Discover d;
    d.Salt = salt(0x5A);
    d.Timestamp = 9;
    d.WantName = true;
    add(TypeDiscover, "discover_name", d.marshal());

    DiscoverOk dok;
    dok.MTU = 1280;
    dok.PublicEndpoint = ipv4Endpoint(0x01020304, 5555);
    // Text outside ASCII makes the byte length differ from the character count: these 17
    // characters take 28 bytes in UTF-8, and a length field has to count the bytes.
    dok.NetworkName = "Главная сеть 2026";
    add(TypeDiscoverOk, "discover_ok_name", dok.marshal());

    Resolve res;
    res.Mode = ResolveByIP;
    res.IP = 0x0A000002;
    add(TypeResolve, "resolve", res.marshal());

    ResolveOk rok;
    rok.Mode = ResolveAll;
    rok.Generation = 11;
    rok.Peers = {peer(0x02AABBCCDD01)};
    add(TypeResolveOk, "resolve_ok", rok.marshal());

    Directory dir;
    add(TypeDirectory, "directory", dir.marshal());

    DirectoryOk dirOk;
    // The first device has its three texts filled and the second has them empty, so both cases of
    // each text field occur in one list.
    dirOk.Devices = {DeviceInfo{0x02AABBCCDD01, "board-1", "rpi", "0000abcd", 1, 1767000000, 0},
                     DeviceInfo{0x02AABBCCDD02, "", "", "", 0, 0, 0x02AABBCCDD09}};
    add(TypeDirectoryOk, "directory_ok", dirOk.marshal());
    add(TypeDirectoryOk, "directory_ok_empty", DirectoryOk{}.marshal());

    PeerKeysMsg keys;
    keys.Generation = 12;
    keys.Peers = {PeerKey{0x02AABBCCDD01, {}}, PeerKey{0x02AABBCCDD02, {}}};
    keys.Peers[0].StaticPub.fill(0x71);
    add(TypePeerKeys, "peer_keys", keys.marshal());

    // This type is a marker from the message check, not a packet type. The record therefore goes
    // to the messages target only, and the loops that build packets and receive seeds must skip
    // it.
    add(orvix::fuzz::kDeviceInfoRecord, "device_info", dirOk.Devices[0].marshal());
    return out;
}

// Writes each record twice: as a type byte and payload for the message readers, and framed by
// buildPacket for the packet reader. The payload stays unsealed in both.
void writeMessagesAndPackets() {
    const std::uint32_t networkId = 0x0BADF00D;
    const std::uint64_t self = 0x02AABBCCDD00;
    for (const auto& [type, named] : records()) {
        const auto& [name, payload] = named;
        put("messages", name, concat(type, payload));
        // Has to come after the put above, which is the only place the device record is written,
        // and before newHeader, which needs a real packet type.
        if (type == orvix::fuzz::kDeviceInfoRecord) continue;
        // HMAC-sealed types carry their 32-byte tag behind the body.
        Bytes body = payload;
        // The tag is a constant filler and not a computed HMAC. It gives the packet the right
        // length and layout without needing a key.
        if (isHmacType(type)) body.insert(body.end(), TagSize, 0xCC);
        Header h = newHeader(type, networkId, self, 0);
        if (!isHmacType(type)) h.Seq = 5;
        const Bytes packet = buildPacket(h, body);
        put("packet", name, packet);
        if (type == TypePunchInit) {
            // A punch relayed through the coordinator: a packet in a packet.
            put("packet", "relay_" + name,
                buildPacket(newHeader(TypeRelay, networkId, 0, self), packet));
        }
    }
    // Edge cases of the framing alone.
    put("packet", "datagram_empty", buildPacket(newHeader(TypeDatagram, 1, 2, 3), {}));
    // The ten extra bytes are appended after buildPacket has run, so the header was made for a
    // body of three bytes and knows nothing of them.
    Header v2 = newHeader(TypeDatagram, 1, 2, 3);
    v2.Version = VersionMin;
    Bytes trailing = buildPacket(v2, Bytes{1, 2, 3});
    trailing.insert(trailing.end(), 10, 0xEE);
    put("packet", "datagram_v2_trailing", trailing);
    // The body is exactly one tag long, so once the tag is taken off the end, zero bytes are left
    // for the register request itself.
    put("packet", "register_tag_only",
        buildPacket(newHeader(TypeRegister, 1, 2, 0), Bytes(TagSize, 0)));
    Bytes shortPacket = buildPacket(newHeader(TypeDatagram, 1, 2, 3), Bytes{1, 2, 3});
    // The byte is removed after framing: the header was built for the body 1, 2, 3, but only 1, 2
    // follow it.
    shortPacket.pop_back();
    put("packet", "datagram_one_short", shortPacket);
    put("packet", "unknown_type_24", buildPacket(newHeader(24, 1, 2, 3), Bytes{9}));
}

// An input is a step count, that many step bytes, then the buffer they read. Where a step has a
// limit, it is in the high half of the byte: 0x8A is operation 0xA with at most 8 entries, 0x4D
// operation 0xD with at most 4.
void writeWire() {
    // Steps: u8, u16, u32, u64, str, bytes, endpoint, endpoints (max 8),
    // ips (max 8), a u16 list of texts (max 4), fixed 16, rest, done.
    const Bytes steps = {0x00, 0x01, 0x02, 0x03, 0x07, 0x06, 0x09,
                         0x8A, 0x8B, 0x4D, 0x05, 0x08, 0x0F};
    // The writes must follow the order and widths of the steps above, or later reads start in the
    // wrong place. There are 13 steps and 12 writes, because the last step only asks whether the
    // buffer is used up.
    Writer w;
    w.u8(1);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090A0B0C0D0E0F);
    w.str("text");
    w.bytes(Bytes{1, 2});
    w.endpoint(ipv6Endpoint());
    w.endpoints({ipv4Endpoint(0x0A000001, 1), ipv4Endpoint(0x0A000002, 2)});
    w.ips({0x0A010203});
    // The count is written as a u16 and the limit is 4, matching step 0x4D. Two texts stay within
    // it.
    w.list<std::uint16_t>(std::vector<std::string>{"a", "bc"}, 4,
                          [](Writer& ww, const std::string& s) { ww.str(s); });
    w.raw(salt(0x77));
    // The pointer leads into a temporary vector, which lives until the end of this statement. That
    // is long enough for raw, but the pointer must not be kept.
    w.raw(Bytes{9, 9, 9}.data(), 3);
    // The count is a single byte, so the step list can hold at most 255 entries.
    Bytes input{static_cast<std::uint8_t>(steps.size())};
    input.insert(input.end(), steps.begin(), steps.end());
    const Bytes buf = w.finish();
    input.insert(input.end(), buf.begin(), buf.end());
    put("wire", "every_read", input);
    // A u32 with three bytes left, then a u8: the failure sticks.
    put("wire", "short_u32", Bytes{2, 0x02, 0x00, 1, 2, 3});
    // An endpoint list over its limit, and an endpoint of family 5.
    put("wire", "endpoints_over_limit", Bytes{1, 0x8A, 9, 4, 1, 2, 3, 4, 0, 1});
    put("wire", "endpoint_family5", Bytes{1, 0x09, 5, 1, 2, 3, 4, 0, 1});
}

// The current and the legacy layout of one key, made from the deployment's
// address mask.
std::string legacyKey(const std::uint8_t (&addr)[4], const std::uint8_t (&password)[4]) {
    std::uint8_t b[9];
    // Only the address is masked; the password bytes go in as they are.
    for (int i = 0; i < 4; ++i) b[i] = addr[i] ^ deploy::kSecretKeyAddrMask[i];
    for (int i = 0; i < 4; ++i) b[4 + i] = password[i];
    // The checksum covers the eight bytes as stored, with the address already masked, so it has to
    // be computed after both loops. The result is 9 bytes, which is 18 hex digits.
    b[8] = secretKeyCrc8(b, 8);
    return hexText(b, sizeof b);
}

void writeSecretKeys() {
    std::string key, error;
    // When the encoder refuses a pair, its seeds are left out and the run goes on. The spaced
    // variant depends on the same key and so stays inside this branch.
    if (encodeSecretKey({"203.0.113.7", "0a1b2c3d"}, key, error)) {
        putText("secretkey", "current", key);
        std::string spaced;
        for (std::size_t i = 0; i < key.size(); ++i) {
            // A space goes before every third character except the first, and letters become upper
            // case: 0a1b2c turns into 0A1 B2C. Subtracting 32 relies on the key holding nothing
            // from 'a' upward but lower-case letters.
            if (i && i % 3 == 0) spaced += ' ';
            spaced += static_cast<char>(key[i] >= 'a' ? key[i] - 32 : key[i]);
        }
        putText("secretkey", "current_upper_spaced_crlf", spaced + "\r\n");
    }
    if (encodeSecretKey({"10.20.30.40", "ffffffff"}, key, error))
        putText("secretkey", "current_2", key);
    // Encodes the same address and password as the seed named current, so the two layouts can be
    // compared for one pair.
    putText("secretkey", "legacy", legacyKey({203, 0, 113, 7}, {0x0a, 0x1b, 0x2c, 0x3d}));
    putText("secretkey", "encoder_input", "192.168.1.1/DEADbeef");
    // Has the 18 characters of a legacy key, so its length is right and only the x is not a hex
    // digit.
    putText("secretkey", "not_hex", "0x1234567890abcdef");
    // One digit short of a legacy key, and an odd number of digits, which cannot pair up into
    // whole bytes.
    putText("secretkey", "seventeen", "12345678901234567");
}

void writeIds() {
    putText("ids", "mac", "02:aa:bb:cc:dd:ee");
    // Mixes one-digit and two-digit groups, both cases, and dashes in place of colons.
    putText("ids", "mac_dashes_upper", "0A-B-c-D-e-0F");
    putText("ids", "mac_padded", " 02:aa:bb:cc:dd:ee\n");
    putText("ids", "ipv4", "010.0.0.1");
    putText("ids", "cidr", "10.1.2.3/24");
    putText("ids", "cidr_loose", " 10.1.2.3/ +8x");
}

void writeSshFrames() {
    const Bytes payload = {'S', 'S', 'H', '-', '2', '.', '0'};
    put("ssh_frames", "open", sshOpenFrame(1));
    put("ssh_frames", "open_ok", sshOpenOkFrame(1, 1, sshBuf));
    put("ssh_frames", "data", sshDataFrame(1, 0, payload.data(), payload.size()));
    // The frame is built with sshChunk bytes of this buffer, and the other five are appended by
    // hand, since the point is a frame larger than one chunk.
    const Bytes chunk(sshChunk + 5, 0x42);
    Bytes big = sshDataFrame(1, 1, chunk.data(), sshChunk);
    big.insert(big.end(), 5, 0x42);  // a board may send more than one chunk
    put("ssh_frames", "data_over_chunk", big);
    put("ssh_frames", "ack", sshAckFrame(1, 2, 1000));
    put("ssh_frames", "fin", sshFinFrame(1, 1));
    put("ssh_frames", "rst", sshRstFrame(1));
    put("ssh_frames", "ping", sshPingFrame(7));
    Bytes truncatedAck = sshAckFrame(1, 2, 1000);
    // The cut length must stay below that of a full ack frame, because resize would fill a shorter
    // frame up with zeros instead of cutting it.
    truncatedAck.resize(12);
    put("ssh_frames", "ack_truncated", truncatedAck);
    put("ssh_frames", "kind3", Bytes{3, 0, 0, 0, 1});
}

// A state file with the right header, a zero nonce and the given sealed
// part: it passes the header checks and fails authentication.
Bytes unsealedFile(const SealedHeader& header, std::size_t sealedBytes) {
    // The size is header, nonce and sealed part together. By the seed names the first two make 20
    // bytes: 25 sealed bytes give the 45-byte file, 48 give the 68-byte one.
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), kSealedNonceSize, 0);
    b.insert(b.end(), sealedBytes, 0x3C);
    return b;
}

// Mode bytes of the state-file targets: bit 0 the console tool, bit 1 the
// rest is plaintext that the target seals itself (bit 2: legacy header).
void writeStateFiles() {
    // Eight bytes, high byte first, with the id in the lower six. The too-large seed sets the
    // second byte to 1, which is 2^48, one more than 48 bits can hold.
    const Bytes idValue = {0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    put("device_file", "sealed_id", concat(2, idValue));
    // Mode 7 is 1 + 2 + 4: the console tool, plaintext for the target to seal, and the legacy
    // header.
    put("device_file", "sealed_id_legacy_console", concat(7, idValue));
    put("device_file", "sealed_id_too_large", concat(2, Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
    put("device_file", "sealed_short_payload", concat(2, Bytes{1, 2, 3}));
    put("device_file", "file_header", concat(0, unsealedFile(kIdHeader, 24)));
    Bytes badVersion = unsealedFile(kIdHeader, 24);
    // Only this byte changes, so the rest of the header still matches and the version alone
    // decides.
    badVersion[4] = 2;
    put("device_file", "file_version_2", concat(0, badVersion));
    put("device_file", "file_45_bytes", concat(1, unsealedFile(kIdHeaderLegacy, 25)));
    const std::string plainMac = "02:aa:bb:cc:dd:ee\n";
    put("device_file", "plaintext_mac", concat(0, Bytes(plainMac.begin(), plainMac.end())));

    // A fixed pair rather than a generated one, since a fresh key would change the seeds on every
    // run.
    const X25519Key identity = orvix::fuzz::fixedPair(1);
    const X25519Bytes& priv = identity.priv;
    const X25519Bytes& pub = identity.Pub;
    // The private key comes first and the public key after it, 64 bytes in all. The two damaged
    // copies below rely on this order.
    Bytes pair(priv.begin(), priv.end());
    pair.insert(pair.end(), pub.begin(), pub.end());
    put("identity_file", "sealed_pair", concat(2, pair));
    put("identity_file", "sealed_private_console", concat(3, Bytes(priv.begin(), priv.end())));
    Bytes zeroPriv = pair;
    // Clears the private half only; the public half still belongs to the original key.
    std::fill(zeroPriv.begin(), zeroPriv.begin() + 32, 0);
    put("identity_file", "sealed_zero_private", concat(2, zeroPriv));
    Bytes mismatched = pair;
    // Flips the lowest bit of the last public byte, so the public key no longer belongs to the
    // private one. The highest bit of that byte would be a poor choice, as X25519 ignores it.
    mismatched.back() ^= 1;
    put("identity_file", "sealed_mismatched_pair", concat(2, mismatched));
    // The sealed lengths are the plaintext sizes above plus 16: 64 + 16 = 80 for a pair, and 32 +
    // 16 = 48 for the private key alone in the next seed.
    put("identity_file", "file_header", concat(0, unsealedFile(kIdentityHeader, 80)));
    put("identity_file", "file_console_68", concat(1, unsealedFile(kIdentityHeader, 48)));
    put("identity_file", "empty", Bytes{0});

    // These seeds have no mode byte, because the config target takes its whole input as the file's
    // text.
    putText("config_file", "saved",
            "# Orvix client configuration\n"
            "active = 2\n"
            "network_1_name = Home\n"
            "network_1_key = 0a1b2c3d4e5f607182\n"
            "network_2_name = Field\n"
            "network_2_key = 9a8b7c6d5e4f302112\n"
            "device_name = station one\n"
            "interface = ORVIX\n"
            "state_dir = /var/lib/orvix\n"
            "mtu = 1380\n");
    // The network numbers have gaps and are not in order, network 2 has a key but no name, and two
    // values that should be numbers are not plain numbers. Each line ends in CRLF, which a reader
    // must not take into the value.
    putText("config_file", "gaps_quotes_crlf",
            "NETWORK_5_NAME=\"Far away\"\r\n"
            "network_2_key = 'k2'\r\n"
            "network_2_other = x\r\n"
            "network_0_key = ignored\r\n"
            "Active = two\r\n"
            "; comment\r\n"
            "mtu = 1400 bytes\r\n"
            "name = a = b # not a comment\r\n");
    // The config target checks that Server and Secret are empty after reading, so these old keys
    // exercise that rule.
    putText("config_file", "obsolete", "server = 1.2.3.4:3457\nsecret = abc\nifname=\n");
}

void writeKeyBlobs() {
    const std::string key = "0a1b2c3d4e5f607182";
    Bytes sealedKey(12, 0x0C);  // the nonce, then the key text
    sealedKey.insert(sealedKey.end(), key.begin(), key.end());
    put("keyblob", "sealed_key", concat(2, sealedKey));
    // Twelve bytes are just the nonce, which leaves a key text of length zero.
    put("keyblob", "sealed_empty_text", concat(2, Bytes(12, 0)));
    Bytes unsealed = {'O', 'V', 'K', '1', 1};
    // The parts are 5 header bytes, 12 for the nonce, 18 for the key text and 16 more, 51 bytes in
    // all.
    unsealed.insert(unsealed.end(), 12 + key.size() + 16, 0x5E);
    put("keyblob", "blob_unsealed", concat(0, unsealed));
    // With an empty key text the same layout would take 5 + 12 + 16 = 33 bytes, so 32 is one byte
    // too short for any text.
    put("keyblob", "blob_32_bytes", concat(0, Bytes(unsealed.begin(), unsealed.begin() + 32)));
}

// Writes the high byte first, as putU16 does. The shift counter is signed because the loop ends
// when it drops below zero.
void putU32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void putU64(Bytes& b, std::uint64_t v) {
    // A 48-bit address fills the low six bytes: 0x02AABBCCDD01 is written as 00 00 02 AA BB CC DD
    // 01.
    for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Mode bytes of the pins target: 0 peers.known, 1 its plaintext sealed by
// the target, 2 coordinator.known, 3 its plaintext, 4 peer_pins.txt.
void writePins() {
    // The plaintext is a 32-bit count, then for each peer an 8-byte address and a 32-byte key: 4 +
    // 2 × 40 = 84 bytes here.
    Bytes peers;
    putU32(peers, 2);
    putU64(peers, 0x02AABBCCDD01);
    peers.insert(peers.end(), 32, 0x11);
    putU64(peers, 0x02AABBCCDD02);
    peers.insert(peers.end(), 32, 0x22);
    put("pins", "peers_two", concat(1, peers));
    Bytes none;
    putU32(none, 0);
    put("pins", "peers_none", concat(1, none));
    Bytes overCount = peers;
    // Byte 3 is the low byte of the count, so the list claims three peers while the bytes of two
    // follow.
    overCount[3] = 3;
    put("pins", "peers_count_over", concat(1, overCount));
    Bytes raw = {'O', 'V', 'K', 'P', 1};
    raw.insert(raw.end(), 12 + 4 + 16, 0);
    put("pins", "peers_file_unsealed", concat(0, raw));

    // Appends one entry: a 16-bit address length, the address text and 32 key bytes. The caller
    // must have written the count first, and it has to match the number of calls.
    auto coordinator = [](const std::string& address, std::uint8_t keyByte, Bytes& plain) {
        putU16(plain, std::uint16_t(address.size()));
        plain.insert(plain.end(), address.begin(), address.end());
        plain.insert(plain.end(), 32, keyByte);
    };
    Bytes same;
    putU32(same, 2);
    coordinator("10.0.0.1:3457", 0xA1, same);
    coordinator("10.0.0.10:3457", 0x33, same);
    put("pins", "coordinator_same_key", concat(3, same));
    Bytes other;
    putU32(other, 1);
    coordinator("10.0.0.1:3457", 0x44, other);
    put("pins", "coordinator_other_key", concat(3, other));
    Bytes truncated = same;
    // Drops the last byte of the second key, while the count still says two entries.
    truncated.resize(truncated.size() - 1);
    put("pins", "coordinator_truncated", concat(3, truncated));
    Bytes rawCoord = {'O', 'V', 'K', 'C', 1};
    rawCoord.insert(rawCoord.end(), 12 + 4 + 16, 0);
    put("pins", "coordinator_file_unsealed", concat(2, rawCoord));

    // The first line has a word after its key, and the second starts with something that is not a
    // hex address, so a reader meets both among lines of the usual shape.
    const std::string text =
        "02aabbccdd01 1111111111111111111111111111111111111111111111111111111111111111 extra\n"
        "zz 2222222222222222222222222222222222222222222222222222222222222222\n"
        "02aabbccdd03 333333333333333333333333333333333333333333333333333333333333333\n";
    put("pins", "legacy_text", concat(4, Bytes(text.begin(), text.end())));
}

// Seeds of the receive target: a flags byte, then datagrams of a mode byte,
// a 16-bit length and the bytes (modes: 0 raw from the coordinator, 1 raw
// from the peer, 2 sealed by the coordinator, 3 sealed by the peer, 4 the
// peer's packet relayed by the coordinator).
Bytes receiveChunk(std::uint8_t mode, const Bytes& bytes) {
    Bytes b{mode};
    // The length is cut to 16 bits, so it agrees with the data only up to 65535 bytes.
    putU16(b, std::uint16_t(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

void writeReceive() {
    for (const auto& [type, named] : records()) {
        const auto& [name, payload] = named;
        if (type == orvix::fuzz::kDeviceInfoRecord) continue;
        // Punch messages travel between devices and are sealed as the peer's. The rest go in as
        // the coordinator's, even the requests a client would normally send itself.
        const bool fromPeer = type == TypePunchInit || type == TypePunchResp;
        Bytes seed{0};
        const Bytes chunk = receiveChunk(fromPeer ? 3 : 2, concat(type, payload));
        seed.insert(seed.end(), chunk.begin(), chunk.end());
        put("receive", name, seed);
    }
    const Bytes hello = {1, 'G', 'E', 'T', 'S'};
    Bytes datagram{1};
    // The same message arrives twice, first straight from the peer and then through the
    // coordinator, so one seed covers both paths.
    for (std::uint8_t mode : {3, 4}) {
        const Bytes chunk = receiveChunk(mode, concat(TypeDatagram, hello));
        datagram.insert(datagram.end(), chunk.begin(), chunk.end());
    }
    put("receive", "datagram_direct_and_relayed_console", datagram);
    Bytes raw{0};
    // These two packets use the raw modes: they are framed correctly, but the target does not seal
    // them. The parentheses in Bytes(19, 0) make nineteen zero bytes; braces would make two.
    const Bytes fromCoordinator = receiveChunk(
        0, buildPacket(newHeader(TypeDirectoryOk, 1, 0, 0x02AABBCCDD00), Bytes(19, 0)));
    const Bytes fromPeer = receiveChunk(
        1, buildPacket(newHeader(TypeDatagram, 1, 0x02AABBCCDD01, 0x02AABBCCDD00), hello));
    raw.insert(raw.end(), fromCoordinator.begin(), fromCoordinator.end());
    raw.insert(raw.end(), fromPeer.begin(), fromPeer.end());
    put("receive", "unsealed", raw);
}

// Seeds of the console channels: steps of an operation byte, a 16-bit
// length and, for frames, the bytes (0 a frame from the board, 1 from
// another device, 2 the clock moves length × 10 ms, 3 the client sends
// length bytes). The channel is number 1. The station's tunnel reads the
// same steps (ids relative to its channel), so they seed it as well.
void writeSshChannels() {
    // Hides the outer put within this function and ignores the target it is given: each call
    // writes the same bytes to both the ssh_channels and ssh_tunnel folders.
    auto put = [](const std::string&, const std::string& name, const Bytes& bytes) {
        orvix::fuzz::putSeed("ssh_channels", name, bytes);
        orvix::fuzz::putSeed("ssh_tunnel", name, bytes);
    };
    auto frame = [](std::uint8_t op, const Bytes& f) {
        Bytes b{op};
        putU16(b, std::uint16_t(f.size()));
        b.insert(b.end(), f.begin(), f.end());
        return b;
    };
    // For operations whose length is an amount and not a byte count, so no bytes follow: step(2,
    // 40) moves the clock 400 ms.
    auto step = [](std::uint8_t op, std::uint16_t length) {
        Bytes b{op};
        putU16(b, length);
        return b;
    };
    const Bytes banner = {'S', 'S', 'H', '-', '2', '.', '0', '\r', '\n'};
    // The board's data frames are numbered 0 and 1, number 1 is repeated, and its Fin takes the
    // next number, 2. Reordering the frames would turn the repeat into something else.
    std::vector<Bytes> session = {
        frame(0, sshOpenOkFrame(1, 1, sshBuf)),
        step(3, 100),
        frame(0, sshDataFrame(1, 0, banner.data(), banner.size())),
        frame(0, sshAckFrame(1, 2, sshBuf)),
        frame(0, sshDataFrame(1, 1, banner.data(), 3)),
        frame(0, sshDataFrame(1, 1, banner.data(), 3)),  // a repeat
        step(2, 40),
        frame(0, sshPingFrame(1)),
        frame(0, sshFinFrame(1, 2)),
        step(2, 40),
    };
    Bytes all;
    for (const Bytes& s : session) all.insert(all.end(), s.begin(), s.end());
    put("ssh_channels", "session", all);

    Bytes stray;
    // The reset comes just before the last frame, so that frame's data arrives for a channel
    // already reset. Ahead of it come a frame from another device, an unknown kind, a foreign
    // channel and a number that skips ahead.
    for (const Bytes& s : {frame(1, sshOpenOkFrame(1, 1, sshBuf)), frame(0, Bytes{3, 0, 0, 0, 1}),
                           frame(0, sshDataFrame(9, 0, banner.data(), 2)),
                           frame(0, sshDataFrame(1, 5, banner.data(), 2)), frame(0, sshRstFrame(1)),
                           frame(0, sshDataFrame(1, 0, banner.data(), 2))})
        stray.insert(stray.end(), s.begin(), s.end());
    put("ssh_channels", "stray_and_reset", stray);

    // Opens with a window of 0, so the client's 2000 bytes must wait. The clock moves 4 seconds,
    // the ack raises the window to 1500, and then 31 seconds pass in silence.
    Bytes timeout = frame(0, sshOpenOkFrame(1, 1, 0));
    for (const Bytes& s :
         {step(3, 2000), step(2, 400), frame(0, sshAckFrame(1, 1, 1500)), step(2, 3100)})
        timeout.insert(timeout.end(), s.begin(), s.end());
    put("ssh_channels", "window_and_silence", timeout);

    // The tunnel's own: the client's bytes cut to a small window and acked
    // step by step, the board's answer read by the client (step 4), a Fin.
    Bytes flow;
    // Of the 4000 bytes, a window of 1500 lets at most 1500 go at first, so at least 2500 wait for
    // the acks.
    for (const Bytes& s : {frame(0, sshOpenOkFrame(1, 1, 1500)), step(3, 4000), frame(0, sshAckFrame(1, 2, 1500)),
                           frame(0, sshAckFrame(1, 3, 3000)), step(2, 31), frame(0, sshDataFrame(1, 0, banner.data(), 9)),
                           step(4, 0), frame(0, sshFinFrame(1, 1)), step(4, 0)})
        flow.insert(flow.end(), s.begin(), s.end());
    // Written with putSeed directly, because the local put would also give it to the channels
    // target, whose steps do not include operation 4.
    orvix::fuzz::putSeed("ssh_tunnel", "window_flow", flow);

    // Another local program's connection (step 5) beside the client's: the
    // board answers both, and resets the other one.
    Bytes two;
    // After channel 2 is reset, the board still sends data on channel 1 and the client reads it,
    // so the reset of one connection is followed by traffic on the other.
    for (const Bytes& s : {step(5, 0), frame(0, sshOpenOkFrame(1, 1, sshBuf)), frame(0, sshOpenOkFrame(2, 1, sshBuf)),
                           step(3, 200), frame(0, sshDataFrame(2, 0, banner.data(), 9)), frame(0, sshRstFrame(2)),
                           frame(0, sshDataFrame(1, 0, banner.data(), 9)), step(4, 0)})
        two.insert(two.end(), s.begin(), s.end());
    orvix::fuzz::putSeed("ssh_tunnel", "another_program", two);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corpus_gen <corpus folder>\n");
        return 2;
    }
    // Must be set before the first writer runs, since putSeed builds its paths from it. The
    // writers use separate target folders, so their own order does not matter.
    orvix::fuzz::corpusRoot() = argv[1];
    writeMessagesAndPackets();
    writeWire();
    writeSecretKeys();
    writeIds();
    writeSshFrames();
    writeStateFiles();
    writeKeyBlobs();
    writePins();
    writeReceive();
    writeSshChannels();
#ifdef ORVIX_FUZZ_STATION_SEEDS
    // Compiled in only when the macro is defined, so a build without the station does not need
    // this function at link time.
    orvix::fuzz::writeStationSeeds();
#endif
    return 0;
}
