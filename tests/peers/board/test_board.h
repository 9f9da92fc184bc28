// A board of our own for the engine's peer tests, the console's end-to-end
// SSH tests and the local demo network: the board side of the overlay
// protocol, written from the message records and the peer exchanges. It
// runs in-process on its own thread with its own UDP socket on a loopback
// address, registers with a coordinator like any client (platform "rpi"),
// punches in either role, derives the peer sessions, and answers
// application datagrams by echoing them, recording them, or carrying
// stream-4 SSH channels to a TCP service. It links only the wire codec, the
// crypto layer and X25519 of the library, never the engine, so that it
// checks the engine instead of agreeing with it by construction.
//
// Everything it observes can be read thread-safely, and waitFor lets a test
// wait for a condition with a deadline instead of sleeping.
//
// Services of a board's own software plug in from files of their own,
// without touching the protocol code here:
// - A stream handler (setStreamHandler) takes every datagram of one stream
//   byte, e.g. the control service of control_service.h on stream 1, which
//   answers the station's control messages and notes what it was sent.
// - A producer sends on a stream from its own thread through a sink
//   (streamSink), e.g. a video source pushing RTP packets on stream 2 or a
//   MAVLink source on stream 3; StreamFeed (stream_feed.h) paces a producer
//   that is asked for one payload at a time. For instance:
//       ControlService control;            // outlives the board's use
//       control.attachTo(board);           // stream 1
//       control.addAnswerer(pingAnswer);   // a unit's own control answers
//       videoSource.onPacket = board.streamSink(station, 2);
//       StreamFeed telemetry(board.streamSink(station, 3), 100ms, nextFrame);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/packet.h"

namespace orvix::test {

// How the board was configured at construction.
struct BoardSettings {
    // The network key text; it names the coordinator's address (port 3457)
    // and the network password.
    std::string networkKey;
    // The hardware serial the device id is derived from (empty: a random
    // id), and the name the board registers with.
    std::string serial;
    std::string name;
    // A static X25519 identity (false: the board has none and its punches
    // carry no keys, so sessions derive from the network key).
    bool withIdentity = true;
    // Echo every datagram that no service takes back to its sender.
    bool echo = true;
    // "host:port" of the TCP service that SSH channels are joined to; empty
    // leaves stream 4 to the echo and the record like any other stream.
    std::string sshTarget;
    // IPv4 address to bind; empty picks a free 127.0.A.B at random.
    std::string bindAddress;
    // The coordinator's endpoint; unset takes the address of the key and
    // port 3457.
    std::optional<Endpoint> coordinator;
    // How many of the latest datagrams datagrams() keeps. 0 keeps none: a
    // program or benchmark that never reads them spares a copy of each and
    // the memory the record takes while it fills.
    std::size_t recordLimit = 10000;
};

// One application datagram as it arrived, after the peer session opened it.
struct BoardDatagram {
    std::uint64_t from = 0;
    Bytes data;
    bool viaRelay = false;
    // When the board's kernel queued the packet that carried it on the
    // board's socket (not when the board thread came to it).
    std::chrono::steady_clock::time_point arrived{};
};

// A peer as the board sees it.
struct BoardPeerView {
    std::uint64_t mac = 0;
    bool established = false;
    bool initiator = false;         // this board initiates toward the peer
    std::uint8_t path = 0;          // PathUnknown 0, PathP2P 1, PathRelay 2
    std::string root;               // "x25519" or "password" once derived
    std::string keyFP;              // fingerprint of the current sessions
    Endpoint endpoint;              // direct endpoint last heard
    std::vector<Endpoint> candidates;
    Bytes peerStaticPub;            // empty while unknown
    std::uint64_t sessionsDerived = 0;
    std::uint64_t punchesSeen = 0;     // accepted punch messages from it
    std::uint64_t punchesWithKeys = 0; // ... that carried its ephemeral and static keys
    std::uint64_t punchesWithTag = 0;  // ... that also carried a punch tag
    std::uint64_t directPackets = 0;   // authenticated packets straight from it
    std::uint64_t relayedPackets = 0;  // authenticated packets through the relay
};

// Everything counted since start.
struct BoardCounts {
    std::uint64_t registerRequests = 0;
    std::uint64_t registerOks = 0;
    std::uint64_t heartbeats = 0;
    std::uint64_t heartbeatAcks = 0;
    std::uint64_t punchInitsSeen = 0;   // accepted (tag, parse and checks passed)
    std::uint64_t punchRespsSeen = 0;
    std::uint64_t punchInitsSent = 0;   // one per built packet, not per destination
    std::uint64_t punchRespsSent = 0;
    std::uint64_t punchesRejected = 0;  // failed HMAC, parse or identity checks
    std::uint64_t punchTagsVerified = 0;  // punches whose tag proved a pinned key
    std::uint64_t datagramsReceived = 0;
    std::uint64_t datagramsSent = 0;
    std::uint64_t decryptFailures = 0;
    std::uint64_t replaysRefused = 0;   // ... of them refused by the replay window (repeated or too old)
    std::uint64_t directIgnored = 0;    // dropped by the relay-only switch
    std::uint64_t sshFramesIn = 0;
    std::uint64_t sshFramesDropped = 0; // by the loss switch
    std::uint64_t sshChannelsOpened = 0;
    std::uint64_t sshChannelsClosed = 0;
};

// The board's fault switches and their defaults.
struct SshLoss {
    // Shares in percent (0..100) of incoming SSH frames that are dropped,
    // and of those kept that are held back and delivered after the next one.
    unsigned dropPercent = 0;
    unsigned reorderPercent = 0;
    // Seed of the choice, so a test sees the same pattern on every run.
    std::uint32_t seed = 1;
};

// Sends one whole datagram (stream byte first) to a peer, from inside a
// stream handler.
using BoardSend = std::function<void(std::uint64_t peer, const Bytes& datagram)>;
// A board service for one stream byte: it gets the sender and the bytes
// after the stream byte of each datagram of its stream. It runs on the
// board thread with the board's lock held, so it must not call the board's
// own methods; it answers through `send`, which is valid during the call.
using StreamHandler = std::function<void(std::uint64_t from, const Bytes& payload, const BoardSend& send)>;
// Sends one payload on a fixed stream to a fixed peer; callable from any
// thread while the board exists.
using StreamSink = std::function<void(const Bytes& payload)>;

class TestBoard {
public:
    explicit TestBoard(BoardSettings settings);
    // Stops the thread, closes every socket.
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    // Decodes the key, derives the keys and the device id, binds the UDP
    // socket and starts the thread, which registers at once. False with a
    // reason when the key does not decode, no address could be bound or the
    // board already runs.
    bool start(std::string& error);
    // Says Bye when registered, stops the thread and closes the sockets; the
    // observations stay.
    void stop();
    bool running() const;

    // The device id derived from the serial, as clients derive theirs;
    // fixed from construction.
    std::uint64_t deviceId() const;
    // The bound UDP endpoint (address and port).
    Endpoint endpoint() const;
    // The static public key presented now; empty without an identity.
    Bytes identityPublicKey() const;
    bool registered() const;
    // Overlay addresses from the last RegisterOk or HeartbeatAck, host order.
    std::vector<std::uint32_t> assignedIPs() const;

    // Actions.
    // Wants the peer: the initiator runs punch campaigns toward it, the
    // responder sends wakes, for as long as it stays wanted (30 s, renewed
    // by traffic and by further calls).
    void connectTo(std::uint64_t peer);
    // A candidate endpoint for a peer beside those the coordinator lists.
    void addPeerEndpoint(std::uint64_t peer, const Endpoint& ep);
    // Sends one application datagram under the peer session; without a
    // session it waits (at most 64, for 3 s) and the peer becomes wanted.
    // False for id 0 or the own id.
    bool sendDatagram(std::uint64_t peer, const Bytes& data);

    // Sends one IP packet as tunnel mode carries it (type Data) under the
    // peer session, the path chosen as for datagrams. False, sending
    // nothing, while no session with the peer exists.
    bool sendIpPacket(std::uint64_t peer, const Bytes& packet);

    // Plugs a service in for one stream byte, or with an empty handler takes
    // it out. Datagrams of that stream are recorded as all others and go to
    // the service instead of the echo; stream 4 stays with the SSH service
    // while an sshTarget is set.
    void setStreamHandler(std::uint8_t stream, StreamHandler handler);
    // A sink that puts the stream byte in front of each payload and sends
    // it to the peer as sendDatagram does.
    StreamSink streamSink(std::uint64_t peer, std::uint8_t stream);
    // Drops the sessions toward the peer and starts a new exchange, as when
    // the peer has gone quiet: the initiator punches with fresh salts.
    void restartExchange(std::uint64_t peer);
    // The PunchInit packets the board sent toward the peer, oldest first
    // (at most the last 64), as a listener on the path captured them.
    std::vector<Bytes> punchInitsSent(std::uint64_t peer) const;
    // A PunchInit toward the peer with a fresh salt and key pair whose
    // Timestamp lies `age` in the past, sealed like any other but never
    // sent: one that a listener kept from reaching the peer.
    Bytes unsentPunchInit(std::uint64_t peer, std::chrono::seconds age);

    // Fault switches, effective for the next packet handled.
    // Drop every direct peer packet: only the relay reaches the board.
    void setRelayOnly(bool on);
    // Drop every direct peer packet both ways, as a path that NATs or
    // firewalls block: only the coordinator and its relay remain.
    void setDirectBlocked(bool on);
    // Neither answer nor send anything, heartbeats included.
    void setSilent(bool on);
    // Echo datagrams back (the default) or only record them.
    void setEcho(bool on);
    // A new static X25519 identity from now on; later punches carry it.
    void rotateIdentity();
    // No identity from now on: punches go without keys and tags.
    void dropIdentity();
    // Drop or reorder a share of incoming SSH channel frames.
    void setSshLoss(const SshLoss& loss);
    // Answer no channel Open (the opener sees no OpenOk).
    void setIgnoreSshOpen(bool on);
    // Reset every open SSH channel now: a Rst to its opener, the connection
    // to the SSH target closed.
    void resetSshChannels();

    // Observations, copied under the lock.
    BoardCounts counts() const;
    // Every datagram received, oldest first (at most the last 10000).
    std::vector<BoardDatagram> datagrams() const;
    std::vector<BoardPeerView> peers() const;
    std::optional<BoardPeerView> peer(std::uint64_t mac) const;
    // Open SSH channels now.
    std::size_t sshChannels() const;

    // Waits until the predicate holds or the timeout runs out; true when it
    // held. The predicate runs on the caller's thread without any lock of
    // the board held, each time the board handled a packet and at least
    // every 20 ms, so it may test other objects too.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

    // The device id a board (or any client) with this serial has.
    static std::uint64_t deviceIdForSerial(const std::string& serial);
    // A serial, made from the prefix and a counter, whose device id makes
    // the board the initiator (true) or the responder (false) toward the
    // given peer id: the larger id initiates.
    static std::string serialForRole(const std::string& prefix, std::uint64_t peer, bool initiator);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::test
