// The engine's state and the operations its units share. Internal to the
// engine library: programs see only engine.h.
//
// Locking: mu (re-entrant) guards every field below except the atomics, the
// two handlers (under dgramMu, always taken after mu), the outbox (its own
// lock, taken last) and the thread handle. The engine thread holds mu for
// the receive and timer work of a pass and runs the deferred calls after
// releasing it; a caller of sendDatagramNow that gets mu at once seals and
// sends on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "overlay/client/config.h"
#include "overlay/client/tun.h"
#include "overlay/engine/datagram_batch.h"
#include "overlay/engine/engine.h"
#include "overlay/engine/udp_socket.h"
#include "overlay/protocol/bytes.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/x25519.h"

namespace orvix {

// Engine times: steady-clock nanoseconds; 0 means never.
using SteadyTime = std::int64_t;
inline constexpr SteadyTime kMillisecond = 1'000'000;
inline constexpr SteadyTime kSecond = 1'000'000'000;
// Traffic toward a peer lets it be punched for this long.
inline constexpr SteadyTime kPeerWantWindow = 30 * kSecond;
SteadyTime steadyNow();

// The 32-byte session root over Diffie-Hellman values and public keys: for
// each value a length byte and its bytes, then for each key the byte 32 and
// its 32 bytes, hashed with SHA-256. Empty when a key is not 32 bytes or
// the hash fails.
Bytes sessionRootX(const std::vector<Bytes>& dhValues, const std::vector<Bytes>& publicKeys);

// Lower-case hexadecimal text of the bytes.
std::string hexText(const std::uint8_t* data, std::size_t length);

// Steady time as the UTC wall-clock moment it lies before now,
// "%Y-%m-%dT%H:%M:%SZ"; empty for 0.
std::string isoTime(SteadyTime t);

// A log counter shared by every engine of the process: true for the first
// `limit` calls.
bool firstTimes(std::atomic<int>& counter, int limit);

// Lets the next twelve received datagrams of the process be traced again.
// For tests, which otherwise share the count with every earlier engine.
void resetDatagramTraceCount();

// A private-LAN IPv4 endpoint: 10/8, 172.16/12 or 192.168/16, nothing else.
bool isPrivateEndpoint(const Endpoint& ep);

struct Engine::Impl {
    explicit Impl(const EngineOptions& options = {});
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ---- control ----
    EngineOptions options;
    std::atomic<bool> traceLog{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> runningFlag{false};
    std::thread thread;
    std::atomic<std::thread::id> engineThread{};  // the running engine thread, if any

    // ---- configuration and own identity ----
    Config cfg;
    std::uint64_t deviceID = 0;
    // deviceID for callers that send without the lock; set by start.
    std::atomic<std::uint64_t> ownId{0};
    std::string macStr;
    X25519Key identity{};
    X25519Key registerEph{};
    Keys keys{};
    bool haveKeys = false;
    std::string labelCache;

    // ---- coordinator session ----
    std::array<std::uint8_t, SaltSize> salt{};
    std::uint32_t registerCount = 0;
    Bytes registerPacket;          // the console variant resends one request per series
    std::string seriesFailure;     // why the last series ended without admission
    // The coordinator salts sessions were keyed with, over every series and
    // every start of this engine: nothing in a RegisterOk names the request
    // it answers, so one carrying a salt seen before is a replay, whether of
    // this series or an earlier one, and would bring back used keys or key
    // a session the coordinator never made. Oldest first, bounded.
    std::deque<std::array<std::uint8_t, SaltSize>> usedServerSalts;
    // Until then, answers to the requests this series sent before it was
    // admitted may still replace the session (the coordinator keys each
    // answer afresh); afterwards a RegisterOk is taken only while registering.
    SteadyTime lateAnswersUntil = 0;
    Session c2s;
    Session s2c;
    bool registered = false;
    SteadyTime lastAck = 0;
    int ignoredAckFailures = 0;  // unauthenticated answers logged while the session works
    std::int64_t hbInterval = 5000;  // milliseconds
    bool relayEnabled = false;
    std::uint32_t configVer = 0;
    bool configChanged = false;
    std::vector<std::uint32_t> assignedIPs;
    std::string cidr;
    std::string dns;
    std::atomic<std::uint64_t> ov{0};  // overlay base << 32 | netmask; 0 while unknown
    std::uint16_t mtu = 1280;
    Endpoint publicEp;
    bool haveGen = false;
    std::uint64_t peersGen = 0;
    SteadyTime resolveAllAt = 0;
    SteadyTime nextRegisterAt = 0;
    SteadyTime nextHeartbeatAt = 0;
    SteadyTime nextPunchTickAt = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t pktsIn = 0;
    std::uint64_t pktsOut = 0;

    // ---- transport ----
    UdpSocket sock;
    WakeSignal sockEvent;  // raised by stop; the socket itself wakes the wait
    Endpoint srv;          // the coordinator, family 4
    Bytes recvBuf;         // the receive slots of one batch, for every drain
    bool tunnelMode = false;  // set by the engine thread at its start
    // While set (inside sendTogether), sendTo collects its packets and
    // sendCollected puts them out together.
    bool collectSends = false;
    DatagramBatch collected;                 // the packets; each tag indexes collectedTo
    std::vector<Endpoint> collectedTo;

    // ---- peers (the peer units fill these records) ----
    struct PendingPkt {
        std::uint8_t typ = 0;
        Bytes data;
        SteadyTime at = 0;
    };
    struct Peer {
        std::uint64_t MAC = 0;
        bool listed = false;  // named by a coordinator list or resolve answer
        std::vector<std::uint32_t> IPs;
        std::string Name;
        std::string OS;
        std::vector<Endpoint> Endpoints;
        Endpoint endpoint;
        bool established = false;
        bool roleInitiator = false;
        std::array<std::uint8_t, SaltSize> initSalt{};
        bool initSaltSet = false;
        // As responder: the Timestamp of the PunchInit that began the current
        // exchange, and the initiator salts seen lately, so that a captured
        // PunchInit sent again cannot reset a working session.
        std::uint64_t initTimestamp = 0;
        std::vector<std::array<std::uint8_t, SaltSize>> seenInitSalts;
        std::array<std::uint8_t, SaltSize> respSalt{};
        bool respSaltSet = false;
        std::string keyFP;
        Session sendSess;
        Session recvSess;
        X25519Key eph{};
        std::array<std::uint8_t, 32> peerEphPub{};
        std::array<std::uint8_t, 32> peerStaticPub{};
        bool peerStaticSet = false;
        SteadyTime lastRecv = 0;
        SteadyTime lastDirectRecv = 0;
        SteadyTime privateAdoptedAt = 0;
        SteadyTime lastPokeAt = 0;
        SteadyTime nextPunchAt = 0;
        SteadyTime lastProbeAt = 0;
        int punchTries = 0;
        SteadyTime wantUntil = 0;
        SteadyTime lastWakeAt = 0;
        SteadyTime lastSendData = 0;
        SteadyTime lastRecvData = 0;
        std::vector<PendingPkt> pending;
        std::uint64_t pendingBytes = 0;
        std::uint8_t path = 0;
        std::uint64_t bytesSent = 0;
        std::uint64_t bytesRecv = 0;
        std::uint64_t pktsSent = 0;
        std::uint64_t pktsRecv = 0;
        std::uint64_t relayPkts = 0;
        // Fingerprints already keyed since the exchange began: a replayed
        // answer must never bring back a key whose counter would restart.
        std::vector<std::string> spentKeyFPs;

        // A packet came straight from the peer less than 15 s ago.
        bool directAlive(SteadyTime now) const {
            return lastDirectRecv != 0 && now - lastDirectRecv < 15 * kSecond;
        }
    };
    std::unordered_map<std::uint64_t, std::unique_ptr<Peer>> peers;
    // Punch rejections of this engine, by kind; each kind is logged three times.
    int punchOddSrc = 0;
    int punchKeyChanged = 0;
    int punchTagMismatch = 0;
    int punchUnproven = 0;

    // ---- tunnel mode (tunnel.cpp, routes.cpp, tun_path.cpp, address_index.cpp) ----
    // One managed route in installable form; the same route as another when
    // dest and viaIP are equal.
    struct RouteEntry {
        std::string dest;  // network/prefix rebuilt with the host bits cleared
        std::string via;   // next hop, dotted
        std::uint32_t viaIP = 0;
        std::uint32_t base = 0;
        int bits = 0;
    };
    // An adapter configuration staged under mu, applied without it.
    struct PendingTun {
        bool staged = false;
        std::vector<std::uint32_t> ips;  // the address list this configuration stands for
        std::string address;
        std::string cidr;
        int prefix = 0;
        std::uint16_t mtu = 0;
        std::string dns;
    };
    TunDevice tun;
    Bytes tunBuf;  // one buffer for every packet read from the adapter
    std::uint16_t tunOwnPort = 0;  // the engine socket's port, never carried
    std::vector<std::uint32_t> appliedIPs;
    std::string appliedCIDR;
    std::uint16_t appliedMTU = 0;
    std::string appliedDNS;
    PendingTun pendingTun;
    std::vector<RouteEntry> routes;         // wanted managed routes
    std::vector<RouteEntry> appliedRoutes;  // installed; engine thread only
    bool routesDirty = false;
    std::unordered_map<std::uint32_t, std::uint64_t> ipIndex;  // overlay address -> owner
    std::unordered_map<std::uint32_t, SteadyTime> resolveAt;
    std::unordered_map<std::uint32_t, SteadyTime> resolveMiss;
    std::unordered_map<std::uint32_t, PendingPkt> resolveWait;

    // ---- peer pins (peers.known) ----
    bool pinsTried = false;
    bool pinsAvailable = false;
    std::unordered_map<std::uint64_t, std::array<std::uint8_t, 32>> peerPins;
    std::string pinsPath;
    std::array<std::uint8_t, 32> pinsKey{};
    // New pins wait for the next batch; the file is written at most once a
    // second, outside the lock, and at stop.
    bool pinsDirty = false;
    SteadyTime nextPinsSaveAt = 0;
    // Peers pinned by a punch alone, whose record no coordinator list or
    // key list has named yet: such a pin lives only as long as its record,
    // so invented ids cannot pile up pins beyond the peer table's bound.
    std::unordered_set<std::uint64_t> unconfirmedPins;

    // ---- handlers ----
    std::mutex dgramMu;
    DatagramHandler onDatagram;
    DirectoryHandler OnDirectory;
    std::atomic<bool> dgramOnly{false};
    // Raised (under dgramMu) whenever the datagram handler is replaced, so
    // that the receive path copies the handler only when it changed.
    std::atomic<std::uint64_t> dgramGeneration{0};

    // ---- application datagrams between the program and the engine thread ----
    // What the program's threads send: sealed and sent by the engine thread
    // in its pass, or by the sender itself when the outbox is full or no
    // engine thread runs.
    Outbox outbox;
    DatagramBatch outgoing;  // the batch being sealed, under mu
    // What a pass received for the handler: the datagrams under mu, handed
    // over after the pass in runs that keep their place among the other
    // deferred calls. Each item's tag indexes the handler copy it goes to.
    struct Inbox {
        DatagramBatch datagrams;
        std::vector<DatagramHandler> handlers;
        std::vector<std::size_t> runs;  // first datagram of each run
        void clear() {
            datagrams.clear();
            handlers.clear();
            runs.clear();
        }
        void swap(Inbox& other) noexcept {
            datagrams.swap(other.datagrams);
            handlers.swap(other.handlers);
            runs.swap(other.runs);
        }
    };
    Inbox inbox;       // under mu
    Inbox delivering;  // engine thread only, while the pass's calls run
    std::uint64_t inboxGeneration = 0;  // dgramGeneration of the last handler copied
    bool inboxHandlerKnown = false;      // a copy (or its absence) was taken this pass
    std::size_t inboxHandlerSlot = 0;    // that copy's index in inbox.handlers, if any
    std::size_t inboxRunCall = 0;        // pendingCalls.size() after the last run's call
    Bytes rxPlain;                       // each received payload, opened

    // ---- status and log ----
    std::string state = "stopped";
    std::string lastError;
    std::vector<std::string> logLines;
    // The lines of one kind logged in the current window and those left out.
    struct LogLimit {
        SteadyTime windowStart = 0;
        int shown = 0;
        std::uint64_t suppressed = 0;
    };
    // By kind: fixed texts only, so the map stays as small as the code.
    std::unordered_map<std::string, LogLimit> logLimits;
    std::vector<std::function<void()>> pendingCalls;
    // The calls of the pass being run, engine thread only; kept so that
    // each pass reuses the room of the last.
    std::vector<std::function<void()>> runningCalls;
    mutable std::recursive_mutex mu;

    // ---- lifecycle and log (engine.cpp, engine_log.cpp) ----
    bool start(const Config& config, std::string& error);
    void stop();
    void setDatagramHandler(DatagramHandler handler);
    void setDirectoryHandler(DirectoryHandler handler);
    void runPendingCalls();
    void log(const std::string& text);
    // For lines that outside bytes can trigger: at most a few of one kind
    // (the text itself when no kind is given) per 10 s; the others are
    // counted and the count is logged once the window has passed.
    void logLimited(const std::string& text, const std::string& kind = {});
    // Logs the count of each kind whose window has passed (or, with all,
    // of every kind) with lines left out.
    void reportSuppressedLogs(SteadyTime now, bool all = false);
    void trace(const std::string& text);  // only while traceLog is on
    void fail(const std::string& text);
    void setState(const std::string& text) { state = text; }
    std::vector<std::string> drainLog();
    void resetRunState();

    // ---- engine thread (engine_loop.cpp) ----
    void threadMain();
    bool threadSetUp();
    bool openSocket();
    void threadLoop();
    void threadShutDown();
    bool resolveServer();
    void drainUdp();
    void handleDatagram(const std::uint8_t* data, std::size_t length, const Endpoint& sender);
    void timers(SteadyTime now);
    bool needsRegister(SteadyTime now);
    bool isServer(const Endpoint& ep) const;
    void sendTo(const Endpoint& to, const Bytes& packet);
    bool inOverlayIp(std::uint32_t hostOrder) const;
    // An IPv4 endpoint inside the overlay network; false for anything else.
    bool inOverlay(const Endpoint& ep) const;
    // Seals a payload with the coordinator send session and sends it; false
    // when there is no session or sealing fails.
    bool sendToCoordinator(std::uint8_t type, const Bytes& payload);
    // Opens a coordinator-session packet; false (replay set when it was one)
    // when there is no session or the packet does not open.
    bool openFromCoordinator(const Packet& p, Bytes& plain, bool* replay);

    // ---- registration (registration.cpp) ----
    void registerCycle(SteadyTime now);
    void onRegisterOk(const Packet& p);
    void applyNetConfig(const std::vector<std::uint32_t>& addresses, const std::string& cidrText,
                        const std::string& dnsText, std::uint16_t newMtu,
                        const Endpoint& publicEndpoint, std::uint8_t relayFlag,
                        std::uint32_t configVersion);
    void setOverlay(const std::string& cidrText);
    std::string deviceHostname() const;
    std::string computeLabel() const;
    std::vector<Endpoint> localEndpoints() const;
    // The host's endpoints as a request carries them: none inside the
    // overlay network, and at most the 8 that every reader accepts.
    std::vector<Endpoint> selectLocalEndpoints(const std::vector<Endpoint>& all) const;
    void sendBye();
    std::string rejectionText(std::uint8_t status) const;

    // ---- heartbeat (heartbeat.cpp) ----
    void sendHeartbeat();
    void onHeartbeatAck(const Packet& p);
    void markAck(std::uint8_t intervalSeconds);
    void noteGeneration(std::uint64_t gen);

    // ---- directory and resolve requests (directory.cpp) ----
    void requestDirectory();
    void onDirectoryOk(const Packet& p);
    void sendResolve(std::uint8_t mode, std::uint32_t ip, std::uint64_t mac);

    // ---- status snapshot (status.cpp) ----
    EngineStatus status() const;

    // ---- key pins (pins.cpp) ----
    std::string stateDir() const;
    void ensurePeerPins();
    bool peerPinGet(std::uint64_t id, std::array<std::uint8_t, 32>& key);
    void peerPinSet(std::uint64_t id, const std::array<std::uint8_t, 32>& key);
    void savePeerPins();
    // Writes the pins set since the last write, now; nothing when none was.
    void flushPeerPins();
    // From the timer pass: seals the waiting pins and leaves the write to
    // the end of the pass, when the lock is free.
    void schedulePeerPinsSave(SteadyTime now);
    bool coordPinOk(const Bytes& serverStaticPub);
    // True when coordinator.known holds a key for the coordinator's address.
    bool coordPinned();

    // ---- peers, punching, data path and tunnel (engine_hooks.cpp until
    //      their own units take them over) ----
    Peer* peer(std::uint64_t id);
    void applyPeers(const std::vector<PeerInfo>& list);
    void punchPeer(Peer& p, SteadyTime now, bool relay);
    void handlePunchInit(const Packet& p, const Endpoint& from, bool viaRelay);
    void handlePunchResp(const Packet& p, const Endpoint& from, bool viaRelay);
    void handlePeerDatagram(const Packet& p, const Endpoint& from, bool viaRelay);
    void onRelay(const Packet& p);
    void onResolveOk(const Packet& p);
    void onPeerKeys(const Packet& p);
    bool sendDatagram(std::uint64_t id, const std::uint8_t* data, std::size_t length);
    bool sendDatagramNow(std::uint64_t id, const std::uint8_t* data, std::size_t length);
    // ---- peer table (peers.cpp) ----
    // None for 0 and the own id; otherwise the record, created when new.
    Peer* peerOrCreate(std::uint64_t id);
    // The same for a peer that only a punch names: a new record finds room
    // in a bounded table by dropping an idle record that no list names
    // (unpinned ones first), or is not made at all.
    Peer* peerFromPunch(std::uint64_t id);
    void upsertPeer(const PeerInfo& info);
    // Upserts without removing anything, then rebuilds the address index.
    void applyResolved(const std::vector<PeerInfo>& list);
    // The peer may be punched for the next 30 s (or longer, if already so).
    void notePeerWants(std::uint64_t id);
    // Adopts a direct source as the peer's endpoint, preferring a private LAN.
    void notePeerEndpoint(Peer& p, const Endpoint& source, SteadyTime now);

    // ---- hole punching (punch.cpp) ----
    void sendPunch(Peer& p, std::uint8_t type, bool relay);
    void wakeInitiator(Peer& p, SteadyTime now, bool relay);
    void responderProbe(Peer& p, SteadyTime now);
    // Drops the sessions and salts of a peer, so the next exchange starts afresh.
    void resetPeerExchange(Peer& p);
    // True when the punch may be taken; `pin` (when given) is set when its
    // key is to be pinned once the peer has a record (pinFromPunch); without
    // it the key is pinned at once.
    bool verifyPunch(const Header& h, const Bytes& payload, bool hasKeys,
                     const std::array<std::uint8_t, 32>& staticPub, const Bytes& tag,
                     bool* pin = nullptr);
    // Pins a punch's key for a peer the table has taken.
    void pinFromPunch(const Peer& p, const std::array<std::uint8_t, 32>& key);
    // The record goes: a pin only its punch made goes with it.
    void dropUnconfirmedPin(std::uint64_t id);
    bool punchTagKey(const std::array<std::uint8_t, 32>& peerStatic, Bytes& key);
    Bytes sealPunch(const Header& h, const Bytes& fields, bool withTag,
                    const std::array<std::uint8_t, 32>& peerStatic);
    Bytes sealWithPeer(const Header& h, const Bytes& fields, Peer& p);

    // ---- peer sessions (peer_session.cpp) ----
    // Derives (or confirms) the peer's sessions once both salts are known.
    void derivePeerSession(Peer& p);

    // ---- data path and relay (datapath.cpp) ----
    // Seals and sends everything the outbox holds, in order; mu held.
    void flushOutbox();
    // Under mu, at the end of a pass: hands the pass's datagrams over for
    // delivery, as runPendingCalls does with the calls.
    void takeInbox();
    // Engine thread, no lock: calls the handler for one run of datagrams.
    void deliverRun(std::size_t run);
    // The handler copy received datagrams go to; npos when none is set.
    std::size_t inboxHandler();
    // sendTo's part while collecting: keeps a copy of the packet, and puts
    // the collected packets out once a batch is full.
    void collectSend(const Endpoint& to, const Bytes& packet);
    // Puts out the packets collected so far, in order.
    void sendCollected();
    // Runs `sends` (mu held) with sendTo collecting, then puts what it
    // collected out with batch sends; called inside another such run, it
    // leaves the sending to the outer one.
    template <typename Sends>
    void sendTogether(Sends&& sends) {
        if (collectSends) {
            sends();
            return;
        }
        struct Collecting {
            Impl& engine;
            ~Collecting() {
                engine.collectSends = false;
                engine.sendCollected();
            }
        } collecting{*this};
        collectSends = true;
        sends();
    }
    void sendToPeer(std::uint64_t id, const Bytes& payload);
    void pushPending(Peer& p, std::uint8_t type, const std::uint8_t* data, std::size_t length,
                     SteadyTime now);
    void pushPending(Peer& p, std::uint8_t type, const Bytes& payload, SteadyTime now) {
        pushPending(p, type, payload.data(), payload.size(), now);
    }
    void flushPending(std::uint64_t id);
    // Wraps a finished peer packet for the coordinator's relay.
    void sendRelay(std::uint64_t id, const Bytes& packet);
    // Seals and sends a payload to a peer, or queues it until a session exists.
    void sendSessionToPeer(std::uint8_t type, std::uint64_t id, const Bytes& payload);
    // The same for `length` bytes at `data`, copied only when queued.
    void sendSessionToPeer(std::uint8_t type, std::uint64_t id, const std::uint8_t* data,
                           std::size_t length);
    // Opens a peer payload (replay window applies) and counts it; false when
    // the sender is unknown or the payload does not open.
    bool recvPeerPayload(const Packet& p, const Endpoint& from, bool viaRelay, Bytes& plain);

    // ---- tunnel mode: adapter set-up and staged configuration (tunnel.cpp) ----
    // Empties the tunnel's per-run state; at the start of every run.
    void resetTunnelState();
    bool tunnelOpen(std::string& error);
    void tunnelPass();         // under mu: drain the adapter
    void tunnelAfterPass();    // without mu: staged adapter configuration, routes
    void tunnelServerResolved();  // no host route to the coordinator through the adapter
    void tunnelClose();
    // The adapter's read event for the engine's wait; -1 outside tunnel mode.
    int tunnelWaitFd() const;
    void configureTUN();
    void applyPendingTunConfig();
    void sweepStaleFullTunnel();
    std::uint32_t serverIp() const;

    // ---- tunnel mode: managed routes (routes.cpp) ----
    void applyRoutes(const std::vector<ManagedRoute>& list);
    void applyManagedRoutes();
    void removeManagedRoutes();
    std::uint32_t routeNextHop(std::uint32_t address) const;

    // ---- tunnel mode: packet path (tun_path.cpp) ----
    // Carries what the adapter has waiting to the peers, in batch sends.
    void drainTun();
    // drainTun's packets, each to its peer, route or resolve.
    void carryTunPackets();
    void handlePeerData(const Packet& p, const Endpoint& from, bool viaRelay);
    // True when a peer may send IP packets from this source address.
    bool mayUseSource(std::uint64_t sender, std::uint32_t source) const;

    // ---- address index, resolve and waiters (address_index.cpp) ----
    void rebuildIPIndex();
    void resolveLookup(std::uint32_t address, const Bytes& packet);
    void releaseWaiters(std::uint8_t mode, std::uint32_t ip);
    void releaseAllWaiters();
};

}  // namespace orvix
