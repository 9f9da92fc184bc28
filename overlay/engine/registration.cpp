// Registration with the coordinator: the request series, the answer with
// its choice of session root, the network settings shared with the
// heartbeat answer, and the Bye at stop.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "overlay/client/local_net.h"
#include "overlay/engine/engine_impl.h"
#include "overlay/engine/system_info.h"
#include "overlay/protocol/crypto.h"
#include "overlay/protocol/ids.h"
#include "overlay/protocol/sealing.h"

namespace orvix {

namespace {

// With these values a full series goes out at 0, 1.2, 2.4 and 3.6 seconds, and the next one starts
// 2 seconds after its last request, at 5.6 seconds.
constexpr std::uint32_t kRequestsPerSeries = 4;
constexpr SteadyTime kRequestSpacing = 1200 * kMillisecond;
constexpr SteadyTime kSeriesPause = 2000 * kMillisecond;
constexpr const char* kClientVersion = "26.1206.1";
constexpr const char* kConsoleClientVersion = "1.0.0";
constexpr std::size_t kComputerNameMax = 15;
constexpr int kRegisterFailedLogged = 3;
constexpr int kRegisterFailedEvery = 15;
// How long after admission the answers to the series' other requests may
// still arrive: the span of one whole series.
constexpr SteadyTime kLateAnswerWindow = kRequestSpacing * kRequestsPerSeries;
// Coordinator salts remembered against replays: each admission adds one,
// and far fewer admissions happen in an engine's life.
constexpr std::size_t kUsedServerSalts = 4096;

Bytes keyBytes(const X25519Bytes& key) { return Bytes(key.begin(), key.end()); }

// Copies at most 32 bytes: a shorter key leaves the tail zero and a longer one is cut. The length
// is not reported, so callers check for 32 bytes first, as onRegisterOk does.
X25519Bytes keyArray(const Bytes& key) {
    X25519Bytes out{};
    std::copy_n(key.begin(), std::min(key.size(), out.size()), out.begin());
    return out;
}

}  // namespace

// Codes without a text of their own fall through to the numeric form. That includes 9 outside the
// console client, which reads "status 9".
std::string Engine::Impl::rejectionText(std::uint8_t status) const {
    switch (status) {
        case 1: return "authentication failed — the key does not match this network";
        case 2: return "duplicate MAC address on this network";
        case 3:
            return options.console
                       ? "unknown network id — the key belongs to a network the coordinator no "
                         "longer has"
                       : "unknown network id — the key's network is not on the coordinator";
        case 4: return "no free address left in the subnet";
        case 5: return "protocol error";
        case 6: return "this device was blocked in the panel";
        case 7: return "waiting for approval in the panel";
        case 9:
            if (options.console)
                return "the device was unlinked in the panel — activation required again";
            break;
        default: break;
    }
    return "status " + std::to_string(status);
}

// The configured name wins over the computer's own, and the fixed fallback keeps the field from
// going out empty.
std::string Engine::Impl::deviceHostname() const {
    if (!cfg.DeviceName.empty()) return cfg.DeviceName;
    std::string name = computerName(options.console ? 0 : kComputerNameMax);
    return name.empty() ? "unknown" : name;
}

// Precedence is the explicit option, then the configured device name, then a label built from the
// top four bytes of the 48-bit device id. For id 0x02a1b2c3d4e5 that gives win:02a1b2c3, which is
// 12 characters and fits the buffer.
std::string Engine::Impl::computeLabel() const {
    if (options.label) return *options.label;
    if (!cfg.DeviceName.empty()) return cfg.DeviceName;
    char buf[16];
    std::snprintf(buf, sizeof buf, "win:%02x%02x%02x%02x",
                  unsigned((deviceID >> 40) & 0xff), unsigned((deviceID >> 32) & 0xff),
                  unsigned((deviceID >> 24) & 0xff), unsigned((deviceID >> 16) & 0xff));
    return buf;
}

std::vector<Endpoint> Engine::Impl::localEndpoints() const {
    const std::uint16_t port = sock.localPort();
    // 0 stands for no address assigned yet, as on the first registration.
    const std::uint32_t own = assignedIPs.empty() ? 0 : assignedIPs.front();
    return selectLocalEndpoints(localUdpEndpoints(port, own));
}

std::vector<Endpoint> Engine::Impl::selectLocalEndpoints(const std::vector<Endpoint>& all) const {
    std::vector<Endpoint> out;
    for (const Endpoint& ep : all) {
        // Overlay addresses are skipped before the limit is tested, so they take no place among
        // the addresses sent.
        if (inOverlay(ep)) continue;
        // Every reader refuses a list longer than 8, so a host with more
        // addresses sends its first 8 rather than be refused outright.
        if (out.size() == maxEndpoints) break;
        out.push_back(ep);
    }
    return out;
}

// Sends one request per call and sets nextRegisterAt for the following one. registerCount is the
// position within the series, and 0 means that a new series is to be set up first.
void Engine::Impl::registerCycle(SteadyTime now) {
    if (!haveKeys) return;

    if (registerCount == 0) {
        if (!seriesFailure.empty() && options.console) {
            // The counter is static, so it runs on across series and is shared by every engine in
            // the process. Failures 1, 2, 3, 15, 30 and so on are logged.
            static std::atomic<int> failures{0};
            const int n = failures.fetch_add(1) + 1;
            if (n <= kRegisterFailedLogged || n % kRegisterFailedEvery == 0)
                log("register failed: " + seriesFailure);
        }
        seriesFailure.clear();
        // The salt and the ephemeral pair are about to be replaced, so an answer to the previous
        // series could no longer derive the matching root.
        lateAnswersUntil = 0;
        Bytes fresh = randomBytes(SaltSize);
        // registerCount is still 0 here, so the next call sets the series up again with a new
        // draw.
        if (fresh.size() < SaltSize) return;
        std::copy(fresh.begin(), fresh.end(), salt.begin());
        // One ephemeral pair serves the whole series: an answer to any of
        // its requests then derives the root the coordinator used, however
        // late within the series it arrives.
        registerEph = X25519Key{};
        if (identity.valid && !x25519Generate(registerEph)) registerEph = X25519Key{};
        registerPacket.clear();
    }

    Bytes packet;
    if (options.console && !registerPacket.empty()) {
        // The console client resends the very same request within a series.
        packet = registerPacket;
    } else {
        // Outside the console client each request is built anew with a current timestamp, but it
        // keeps the series' salt and ephemeral key.
        RegisterReq req;
        req.ProtoVersion = Version;
        std::copy(salt.begin(), salt.end(), req.Salt.begin());
        req.Timestamp = static_cast<std::uint64_t>(unixSeconds());
        req.Hostname = deviceHostname();
        req.OS = osDescription();
        req.ClientVer = options.console ? kConsoleClientVersion : kClientVersion;
        req.Label = labelCache;
        req.Platform = "windows";
        req.Serial = Config::hardwareSerial();
        req.LocalIPs = localEndpoints();
        // Asks for the addresses held so far; the list is empty before the first admission.
        req.RequestedIPs = assignedIPs;
        // Both keys go out or neither does, since the x25519 root needs the two of them.
        if (identity.valid && registerEph.valid) {
            req.ClientEphPub = keyBytes(registerEph.Pub);
            req.ClientStaticPub = keyBytes(identity.Pub);
        }
        // A field too long for the wire leaves nothing to send.
        const Bytes body = req.marshal();
        if (body.empty()) return;
        Header h = newHeader(TypeRegister, cfg.NetworkID, deviceID, 0);
        Bytes sealed = sealHmac(keys.MacKey, h, body);
        if (sealed.empty()) return;
        packet = buildPacket(h, sealed);
        if (packet.empty()) return;
        registerPacket = packet;
    }

    if (registerCount == 0) {
        log("registering with coordinator " + srv.toString() + " as " + macStr);
        state = "registering";
    }
    sendTo(srv, packet);

    // Counts 0, 1 and 2 move on to the next request; the request sent at count 3 is the fourth and
    // closes the series.
    if (registerCount + 1 >= kRequestsPerSeries) {
        registerCount = 0;
        // A rejection noted by onRegisterOk during the series is kept as the more precise reason.
        if (seriesFailure.empty()) seriesFailure = "no RegisterOk from coordinator";
        nextRegisterAt = now + kSeriesPause;
    } else {
        registerCount += 1;
        nextRegisterAt = now + kRequestSpacing;
    }
}

// Checks run from the tag to the replay test before any key is derived, and the live sessions and
// settings are replaced only once both new sessions have started. An answer refused earlier leaves
// them as they were.
void Engine::Impl::onRegisterOk(const Packet& p) {
    if (!openHmac(keys.MacKey, p.Header, p.Payload, p.Tag)) {
        logLimited("register-ok: hmac mismatch");
        return;
    }
    RegisterOk ok;
    if (!RegisterOk::parse(p.Payload.data(), p.Payload.size(), ok)) return;

    // Only a registration in progress takes an answer, or (for a moment
    // after admission) a further answer of the same series; one whose salt
    // a session was keyed with before, in this series or an earlier one, is
    // a replay.
    const SteadyTime arrived = steadyNow();
    // A further answer is taken only when it admits the device, so a late rejection cannot disturb
    // a registration that has already succeeded.
    const bool lateAnswer = registered && ok.Status == 0 && arrived < lateAnswersUntil;
    if (registered && !lateAnswer) {
        logLimited("register-ok: not registering, dropped");
        return;
    }
    if (ok.Status == 0 && std::find(usedServerSalts.begin(), usedServerSalts.end(), ok.Salt) !=
                              usedServerSalts.end()) {
        logLimited("register-ok: replayed answer dropped");
        return;
    }

    // A rejection does not stop the series: registerCount and nextRegisterAt stay, and the
    // remaining requests still go out.
    if (ok.Status != 0) {
        lastError = "coordinator rejected registration: " + rejectionText(ok.Status);
        logLimited(lastError, "coordinator rejected registration");
        seriesFailure = lastError;
        return;
    }

    Bytes root = keys.EncKey;
    std::string rootName = "password";
    // Both keys must have the full 32 bytes; any other length counts as an answer without keys and
    // takes the password branch.
    const bool serverKeys = ok.ServerEphPub.size() == 32 && ok.ServerStaticPub.size() == 32;
    if (serverKeys) {
        if (!coordPinOk(ok.ServerStaticPub)) return;
        if (!registerEph.valid || !identity.valid) {
            log("coordinator pin: нет своей пары для DH");
            return;
        }
        const X25519Bytes serverEph = keyArray(ok.ServerEphPub);
        const X25519Bytes serverStatic = keyArray(ok.ServerStaticPub);
        // The first letter names this client's key and the second the server's, e for ephemeral
        // and s for static. The order of the secrets and of the public keys is part of the root's
        // input, so both ends must keep the same one.
        Bytes ee, es, se, ss;
        if (!x25519Shared(registerEph, serverEph, ee) ||
            !x25519Shared(registerEph, serverStatic, es) ||
            !x25519Shared(identity, serverEph, se) || !x25519Shared(identity, serverStatic, ss)) {
            log("coordinator root: x25519 failed");
            return;
        }
        root = sessionRootX({ee, es, se, ss}, {keyBytes(registerEph.Pub), ok.ServerEphPub,
                                               keyBytes(identity.Pub), ok.ServerStaticPub});
        if (root.size() != 32) {
            log("coordinator root: x25519 failed");
            return;
        }
        rootName = "x25519";
    } else if (coordPinned()) {
        // Leaving the keys out must not get around a pinned coordinator key.
        const std::string address = srv.toString();
        log("coordinator pin: ответ без ключей сервера, хотя ключ закреплён для " + address);
        lastError = "the coordinator at " + address +
                    " answered without its keys although its key is pinned";
        return;
    }
    log("coordinator session derived root=" + rootName);
    if (!serverKeys)
        log("password root: the coordinator session is protected by the network key alone, which "
            "anyone holding the key (or one captured packet and a search of its 32 bits) can read "
            "and forge");

    SessionKeys sk;
    try {
        // Both salts enter the derivation, so a second answer with a new server salt gives new
        // keys even though the client salt is unchanged. This side sends with i2r and receives
        // with r2i.
        sk = deriveSessionKeys(root, Bytes(salt.begin(), salt.end()),
                               Bytes(ok.Salt.begin(), ok.Salt.end()), macStr, "server", "srv");
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    // Started as locals so that a failure in either one leaves c2s and s2c untouched.
    Session send, recv;
    if (!send.init(sk.i2r) || !recv.init(sk.r2i)) {
        fail("cannot start the coordinator session");
        return;
    }
    c2s = std::move(send);
    s2c = std::move(recv);
    // Recorded only after the sessions are in place: an answer that failed before this point does
    // not use up its salt. Beyond 4096 entries the oldest is forgotten.
    usedServerSalts.push_back(ok.Salt);
    if (usedServerSalts.size() > kUsedServerSalts) usedServerSalts.pop_front();
    // Set by the first admission alone, so late answers cannot keep extending the window. It lasts
    // 4.8 seconds.
    if (!lateAnswer) lateAnswersUntil = arrived + kLateAnswerWindow;

    // Must come before the registration info is built below, which reads assignedIPs and cidr.
    applyNetConfig(ok.AssignedIPs, ok.CIDR, ok.DNS, ok.MTU, ok.PublicEndpoint, ok.RelayEnabled,
                   ok.ConfigVersion);
    const SteadyTime now = steadyNow();
    markAck(ok.HeartbeatInterval);
    // The first heartbeat of the new session goes out on this very pass.
    nextHeartbeatAt = now;
    applyPeers(ok.Peers);
    applyRoutes(ok.Routes);
    if (options.onRegistered) {
        // The program's handler may run commands: it waits for the end of the pass.
        RegistrationInfo info{ok.Routes, assignedIPs.empty() ? 0 : assignedIPs.front(), cidr};
        // The info is moved into the call because the parsed answer is gone by the time it runs.
        // The call also holds this, so the engine has to outlive the queue.
        pendingCalls.push_back([this, info = std::move(info)] { options.onRegistered(info); });
    }
    haveGen = ok.ProtoVersion > 3;
    peersGen = ok.PeersGeneration;
    releaseAllWaiters();
    // The next registration thus opens a new series. The salt and registerEph are left alone, as
    // late answers still need them.
    registerCount = 0;
    seriesFailure.clear();
    registerPacket.clear();
    log("registered: cidr=" + cidr + " mtu=" + std::to_string(mtu) +
        " peers=" + std::to_string(ok.Peers.size()) + " label=" + labelCache);
    state = "connected";
}

// Empty or zero values mean "not given" and keep the current setting, except for the relay flag
// and the configuration version, which are always taken over.
void Engine::Impl::applyNetConfig(const std::vector<std::uint32_t>& addresses,
                                  const std::string& cidrText, const std::string& dnsText,
                                  std::uint16_t newMtu, const Endpoint& publicEndpoint,
                                  std::uint8_t relayFlag, std::uint32_t configVersion) {
    if (!addresses.empty()) assignedIPs = addresses;
    if (!cidrText.empty()) {
        cidr = cidrText;
        setOverlay(cidrText);
    }
    if (!dnsText.empty()) dns = dnsText;
    if (newMtu != 0) mtu = newMtu;
    if (publicEndpoint.isValid()) publicEp = publicEndpoint;
    relayEnabled = relayFlag != 0;
    // A change needs two known versions: going from 5 to 7 sets the flag, while going from 0 to 5
    // on the first answer does not.
    if (configVersion != 0 && configVer != 0 && configVersion != configVer) configChanged = true;
    configVer = configVersion;
    // The local setting overrides the coordinator's. It is capped before narrowing to 16 bits,
    // where 70000 would otherwise wrap to 4464.
    if (cfg.MTU > 0) mtu = static_cast<std::uint16_t>(std::min(cfg.MTU, 65535));
    configureTUN();
}

void Engine::Impl::setOverlay(const std::string& cidrText) {
    std::uint32_t network = 0;
    int prefix = 0;
    if (!parseCidr(cidrText, network, prefix)) return;
    // Network and mask share one 64-bit value, network in the upper half, so a single store
    // replaces both and a reader never pairs a new network with an old mask. Text that does not
    // parse keeps the previous range.
    ov.store((std::uint64_t(network) << 32) | maskForPrefix(prefix));
}

void Engine::Impl::sendBye() { sendToCoordinator(TypeBye, Bytes{}); }

}  // namespace orvix
