// The engine's receive path: datagrams handed to the engine as its socket
// delivers them, to an engine that is registered with its coordinator and
// holds one established peer. The input is a flags byte (bit 0: the
// console tool's variant) and up to four datagrams, each a mode byte, a
// 16-bit length and its bytes:
//   mode 0  the bytes as they stand, from the coordinator's address;
//   mode 1  the bytes as they stand, from the peer's address;
//   mode 2  a type byte and a payload that the target seals as the
//           coordinator does (HMAC tag or the coordinator session);
//   mode 3  a type byte and a payload sealed as the peer does (HMAC tag for
//           the punch types, else the peer session), from the peer;
//   mode 4  the same peer packet inside a relay packet of the coordinator.
// Sealing here lets the payload reach the record readers and the handlers
// behind the tags, which no forged datagram gets past.
//
// What must hold: nothing reads out of bounds or misbehaves; datagrams that
// nobody sealed change nothing (no handler runs, the registration, the
// addresses and the peer stay as they were); only the established peer's
// datagrams reach the datagram handler; the directory handler never gets
// more devices than a reply may hold.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fixed_pair.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/sealing.h"
#include "overlay/protocol/secretkey.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/wire.h"
#include "overlay/protocol/x25519.h"

namespace {

using namespace orvix;

constexpr std::uint64_t kSelfId = 0x02AABBCCDD00;
constexpr std::uint64_t kPeerId = 0x02AABBCCDD01;
const Endpoint kCoordinator = ipv4Endpoint(0x7F000001, 3457);
const Endpoint kPeerAddress = ipv4Endpoint(0x7F000002, 40000);

Bytes fixedKey(std::uint8_t v) { return Bytes(32, v); }

struct Observed {
    int datagrams = 0;
    int directories = 0;
};

// The far ends' halves of the sessions the engine holds.
struct FarEnds {
    Session coordinatorSend;
    Session peerSend;
};

std::unique_ptr<Engine::Impl> registeredEngine(bool console, Observed& seen, FarEnds& far) {
    static const std::string keyText = [] {
        std::string text, error;
        FUZZ_CHECK(encodeSecretKey({"127.0.0.1", "0a1b2c3d"}, text, error));
        return text;
    }();
    EngineOptions options;
    options.console = console;
    auto e = std::make_unique<Engine::Impl>(options);
    e->cfg.StateDir = orvix::fuzz::scratchDir() + "/state";
    e->cfg.Networks = {{"fuzz", keyText}};
    std::string error;
    FUZZ_CHECK(e->cfg.validate(error));
    e->resetRunState();
    e->deviceID = kSelfId;
    e->macStr = formatMac(kSelfId);
    static const X25519Key identity = orvix::fuzz::fixedPair(0x10);
    static const X25519Key ephemeral = orvix::fuzz::fixedPair(0x30);
    e->identity = identity;
    e->registerEph = ephemeral;
    e->keys = deriveNetworkKeys(e->cfg.Secret, e->cfg.NetworkID);
    e->haveKeys = true;
    e->srv = kCoordinator;
    e->state = "registered";

    FUZZ_CHECK(e->c2s.init(fixedKey(0xC1)) && e->s2c.init(fixedKey(0xC2)));
    FUZZ_CHECK(far.coordinatorSend.init(fixedKey(0xC2)));
    e->registered = true;
    e->lastAck = steadyNow();
    e->assignedIPs = {0x0A000001};
    e->cidr = "10.0.0.0/24";

    auto peer = std::make_unique<Engine::Impl::Peer>();
    peer->MAC = kPeerId;
    peer->IPs = {0x0A000002};
    peer->Endpoints = {kPeerAddress};
    peer->endpoint = kPeerAddress;
    peer->established = true;
    peer->path = PathP2P;
    FUZZ_CHECK(peer->sendSess.init(fixedKey(0xD1)) && peer->recvSess.init(fixedKey(0xD2)));
    FUZZ_CHECK(far.peerSend.init(fixedKey(0xD2)));
    peer->lastRecv = steadyNow();
    e->peers[kPeerId] = std::move(peer);

    e->setDatagramHandler([&seen](std::uint64_t from, const std::uint8_t*, std::size_t) {
        FUZZ_CHECK(from == kPeerId);
        ++seen.datagrams;
    });
    e->setDirectoryHandler([&seen](const std::vector<DeviceInfo>& devices) {
        FUZZ_CHECK(devices.size() <= maxDevices);
        ++seen.directories;
    });
    return e;
}

// A packet of `type` from `src` to this device: HMAC-sealed under the
// network key for the HMAC types, else sealed by `session`.
Bytes sealedPacket(Engine::Impl& e, Session& session, std::uint8_t type, std::uint64_t src,
                   const Bytes& payload) {
    Header h = newHeader(type, e.cfg.NetworkID, src, kSelfId);
    if (isHmacType(type)) {
        const Bytes body = sealHmac(e.keys.MacKey, h, payload);
        return body.empty() ? Bytes{} : buildPacket(h, body);
    }
    const Bytes sealed = session.encrypt(h, payload.data(), payload.size());
    return sealed.empty() ? Bytes{} : buildPacket(h, sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::filesystem::remove_all(orvix::fuzz::scratchDir() + "/state");
    Observed seen;
    FarEnds far;
    auto e = registeredEngine(data[0] & 1, seen, far);

    Reader input(data + 1, size - 1);
    bool onlyUnsealed = true;
    for (int i = 0; i < 4 && input.remaining() >= 3; ++i) {
        const std::uint8_t mode = input.u8() % 5;
        const std::size_t wanted = input.u16();
        const Bytes bytes = input.fixed(std::min(wanted, input.remaining()));
        Bytes datagram;
        Endpoint from = kCoordinator;
        if (mode <= 1) {
            datagram = bytes;
            if (mode == 1) from = kPeerAddress;
        } else {
            if (bytes.empty()) continue;
            onlyUnsealed = false;
            const std::uint8_t type = bytes[0];
            const Bytes payload(bytes.begin() + 1, bytes.end());
            if (mode == 2) {
                datagram = sealedPacket(*e, far.coordinatorSend, type, 0, payload);
            } else {
                datagram = sealedPacket(*e, far.peerSend, type, kPeerId, payload);
                if (mode == 3) {
                    from = kPeerAddress;
                } else if (!datagram.empty()) {
                    datagram = sealedPacket(*e, far.coordinatorSend, TypeRelay, 0, datagram);
                }
            }
            if (datagram.empty()) continue;
        }
        const orvix::fuzz::ExactCopy exact(datagram.data(), datagram.size());
        e->handleDatagram(exact.data(), exact.size(), from);
        e->runPendingCalls();
        FUZZ_CHECK(e->logLines.size() <= 500);
    }

    if (onlyUnsealed) {
        FUZZ_CHECK(seen.datagrams == 0 && seen.directories == 0);
        FUZZ_CHECK(e->s2c.keyed());
        FUZZ_CHECK(e->registered);
        FUZZ_CHECK(e->assignedIPs == std::vector<std::uint32_t>{0x0A000001});
        FUZZ_CHECK(e->peers.size() == 1 && e->peers.count(kPeerId) == 1);
        FUZZ_CHECK(e->peers[kPeerId]->established);
    }
    // One timer pass over whatever the datagrams left behind; the socket is
    // closed, so nothing leaves the process.
    e->timers(steadyNow());
    e->runPendingCalls();
    return 0;
}
