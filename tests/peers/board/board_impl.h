// Inside the test board: the peer record, the board's state under its one
// lock, and the handlers of each exchange. Every handler runs on the board
// thread with `mu` held; the test thread takes the same lock for its
// actions, switches and observations.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay/protocol/keys.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/session.h"
#include "overlay/protocol/x25519.h"
#include "tests/peers/common/peer_socket.h"
#include "tests/peers/board/ssh_service.h"
#include "tests/peers/board/test_board.h"

namespace orvix::test {

using BoardClock = std::chrono::steady_clock;
using BoardTime = BoardClock::time_point;

// The zero time point stands for "never".
inline constexpr BoardTime kNever{};

// A direct path counts as alive while a packet came straight from the peer
// this recently.
inline constexpr auto kDirectFresh = std::chrono::seconds(15);

// True when t is set and at most `window` old.
inline bool within(BoardTime t, BoardTime now, BoardClock::duration window) {
    return t != kNever && now - t <= window;
}

inline bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Fam == b.Fam && a.IP == b.IP && a.Port == b.Port;
}

using Key32 = std::array<std::uint8_t, 32>;
using Salt16 = std::array<std::uint8_t, 16>;

// One peer device, as far as the board's side of the exchanges needs it.
struct BoardPeer {
    std::uint64_t mac = 0;
    std::vector<Endpoint> coordinatorEps;  // from the coordinator's peer lists
    std::vector<Endpoint> toldEps;         // from addPeerEndpoint
    Endpoint endpoint;                     // source of the last direct packet
    bool established = false;

    Salt16 initSalt{};
    bool initSaltSet = false;
    Salt16 respSalt{};
    bool respSaltSet = false;
    X25519Key eph{};
    Key32 peerEphPub{};
    Key32 peerStaticPub{};
    bool peerStaticSet = false;

    std::string keyFP;
    std::string root;
    Session sendSess;
    Session recvSess;
    std::uint64_t sessionsDerived = 0;

    BoardTime lastRecv = kNever;
    BoardTime lastDirectRecv = kNever;
    BoardTime lastSendData = kNever;
    BoardTime lastRecvData = kNever;
    BoardTime lastPokeAt = kNever;
    BoardTime nextPunchAt = kNever;
    BoardTime lastWakeAt = kNever;
    BoardTime lastProbeAt = kNever;
    BoardTime wantUntil = kNever;
    int punchTries = 0;
    std::uint8_t path = PathUnknown;

    struct Queued {
        Bytes data;
        BoardTime at;
    };
    std::deque<Queued> pending;

    // The last PunchInit packets built for it, oldest first, for replays.
    std::deque<Bytes> sentPunchInits;

    std::uint64_t punchesSeen = 0;
    std::uint64_t punchesWithKeys = 0;
    std::uint64_t punchesWithTag = 0;
    std::uint64_t directPackets = 0;
    std::uint64_t relayedPackets = 0;

    // Every endpoint to try, coordinator candidates first, then the told ones.
    std::vector<Endpoint> candidates() const;
};

struct TestBoard::Impl {
    explicit Impl(BoardSettings s);
    ~Impl();

    // Lifecycle and thread (board.cpp).
    bool start(std::string& error);
    void stop();
    void threadMain();
    void notifyWaiters();

    // Receive dispatch (board.cpp).
    void handleDatagram(const Bytes& datagram, const Endpoint& from);
    bool isCoordinator(const Endpoint& ep) const;
    void send(const Endpoint& to, const Bytes& packet);

    // Coordinator session (board_coordinator.cpp).
    void registerTick(BoardTime now);
    void sendRegister();
    void onRegisterOk(const Packet& p);
    void heartbeatTick(BoardTime now);
    void onHeartbeatAck(const Packet& p);
    void onResolveOk(const Packet& p);
    void onPeerKeys(const Packet& p);
    void reRegister();
    void applyPeerList(const std::vector<PeerInfo>& list);
    void sendBye();
    // Seals a payload under the coordinator session and sends it there.
    void sendToCoordinator(std::uint8_t type, std::uint64_t dst, const Bytes& payload);
    // Wraps a finished peer packet in a relay request.
    void sendRelay(std::uint64_t peer, const Bytes& packet);
    void onRelay(const Packet& p);

    // Hole punching (board_punch.cpp).
    void punchTick(BoardTime now);
    void punchPeer(BoardPeer& peer, BoardTime now);
    // Drops the peer's sessions and salts; an initiator punches anew from now.
    void resetExchange(BoardPeer& peer, BoardTime now);
    // The sealed PunchInit packet of these fields; empty when a step fails.
    Bytes punchInitPacket(BoardPeer& peer, const Salt16& salt, std::uint8_t kind,
                          const X25519Key& eph, std::uint64_t timestamp);
    void sendPunchInit(BoardPeer& peer, std::uint8_t kind, bool relayCopy);
    void sendWake(BoardPeer& peer, BoardTime now);
    void sendPunchInitMessage(BoardPeer& peer, const Salt16& salt, std::uint8_t kind,
                              const X25519Key& eph, bool relayCopy);
    void sendProbe(BoardPeer& peer, BoardTime now);
    void sendPunchResp(BoardPeer& peer, std::uint8_t version, const std::optional<Endpoint>& to,
                       bool viaRelay);
    // Seals punch fields (with the punch tag when the peer's static key is
    // known) and the HMAC, and frames the packet; empty on failure.
    Bytes buildPunchPacket(Header h, const Bytes& fields, const BoardPeer& peer);
    void sendToCandidates(BoardPeer& peer, const Bytes& packet);
    bool verifyPunch(const Packet& p, bool hasKeys, const Key32& staticPub, const Bytes& authTag);
    template <typename Message>
    bool acceptPunch(const Packet& p, Message& m);
    void handlePunchInit(const Packet& p, const std::optional<Endpoint>& from, bool viaRelay);
    void handlePunchResp(const Packet& p, const std::optional<Endpoint>& from, bool viaRelay);
    void noteAuthenticated(BoardPeer& peer, const std::optional<Endpoint>& from, bool viaRelay,
                           BoardTime now);

    // Peer sessions (board_session.cpp).
    void derivePeerSession(BoardPeer& peer);

    // Data path (board_data.cpp).
    bool sendDatagramLocked(std::uint64_t peer, const Bytes& data);
    // Seals one payload of the type (an application datagram unless told)
    // and sends it on the peer's path.
    void sealAndSend(BoardPeer& peer, const Bytes& data, BoardTime now,
                     std::uint8_t type = TypeDatagram);
    void flushPending(BoardPeer& peer);
    void handleDatagramPacket(const Packet& p, const std::optional<Endpoint>& from, bool viaRelay);
    void deliverSshWithLoss(std::uint64_t from, Bytes frame);
    void releaseHeldFrame();

    BoardPeer* findPeer(std::uint64_t mac);
    BoardPeer* peerOrCreate(std::uint64_t mac);
    void wantPeer(BoardPeer& peer, BoardTime now);
    bool identityValid() const { return identity.valid; }

    // Fixed at construction and start.
    BoardSettings settings;
    std::string password;
    std::uint32_t networkId = 0;
    Keys keys;
    std::uint64_t deviceID = 0;
    std::string macStr;
    Endpoint coordinatorEp;

    PeerSocket sock;
    Endpoint boundEp;
    std::thread thread;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> runningFlag{false};

    // Everything below is guarded by mu.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::uint64_t changeCount = 0;

    X25519Key identity{};
    bool identityMade = false;

    // Coordinator session.
    bool registered = false;
    int registerSeriesLeft = 0;
    Salt16 registerSalt{};
    X25519Key registerEph{};
    Session c2s;
    Session s2c;
    BoardTime nextRegisterAt = kNever;
    BoardTime nextHeartbeatAt = kNever;
    BoardTime lastAck = kNever;
    std::chrono::milliseconds hbInterval{5000};
    bool relayEnabled = false;
    std::vector<std::uint32_t> assignedIPs;
    Endpoint publicEp;
    std::uint64_t peersGen = 0;
    BoardTime resolveAllAt = kNever;

    std::map<std::uint64_t, std::unique_ptr<BoardPeer>> peers;
    std::map<std::uint64_t, Key32> pins;  // trust on first use
    BoardTime nextPunchTickAt = kNever;

    std::unique_ptr<SshService> ssh;
    std::map<std::uint8_t, StreamHandler> streamHandlers;

    // Switches.
    bool relayOnly = false;
    bool directBlocked = false;
    bool silent = false;
    bool echo = true;
    bool ignoreSshOpen = false;
    SshLoss sshLoss;
    std::uint32_t lossState = 1;
    struct HeldFrame {
        std::uint64_t from = 0;
        Bytes frame;
        BoardTime at;
    };
    std::optional<HeldFrame> heldFrame;

    // Observations.
    BoardCounts counts;
    std::deque<BoardDatagram> received;
    // The kernel's arrival time of the packet being handled.
    BoardTime packetArrived{};
};

}  // namespace orvix::test
