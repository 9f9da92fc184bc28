// A coordinator of our own for the engine's tests and the local demo network:
// the server side of the overlay protocol, written from the message records
// and the client's side of each exchange. It runs in-process on its own
// thread with its own UDP socket on a loopback address, admits clients that
// hold the network key, answers registration, heartbeats, directory and
// resolve requests, and carries switches for the faults the engine must
// survive. Everything it observes can be read thread-safely, and waitFor
// lets a test wait for a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/secretkey.h"

namespace orvix::test {

// What the coordinator hands out; fixed for its life unless a setter says
// otherwise.
struct CoordinatorSettings {
    // Network password, 8 hexadecimal characters (kept in lower case, as
    // clients read it from the key); empty draws a random one.
    std::string password;
    // Overlay network the addresses are assigned from.
    std::string cidr = "10.77.0.0/16";
    std::string dns;
    std::uint16_t mtu = 1280;
    std::uint8_t heartbeatIntervalSec = 5;
    bool relayEnabled = true;
    std::uint32_t configVersion = 1;
    // The display name that a name probe receives.
    std::string networkName = "Tarvex test network";
    // ProtoVersion of RegisterOk; decides routes, InternetEnabled and the
    // peers generation on the wire.
    std::uint8_t protoVersion = Version;
    std::vector<ManagedRoute> routes;
};

// What a HeartbeatAck carries about the peers.
enum class AckPeers {
    FullList,    // the whole peer list, no generation
    Generation,  // no list, the current peers generation
};

// When RegisterOk carries the coordinator's ephemeral and static keys.
enum class ServerKeys {
    WhenClientHasKeys,  // exactly when the request carried both client keys
    Omit,               // never: the session always has the password root
    Always,             // also to a client without keys (it must drop the reply)
};

// One registration request as it arrived, tag verified and parsed.
struct SeenRegister {
    RegisterReq request;
    Endpoint from;
    std::chrono::steady_clock::time_point at;
};

// A client the coordinator has admitted, as the test may look at it.
struct ClientView {
    std::uint64_t mac = 0;
    Endpoint endpoint;                // where its packets come from
    std::vector<std::uint32_t> ips;   // assigned overlay addresses, host order
    bool online = false;              // false after its Bye
    std::string root;                 // "password" or "x25519"
    Bytes staticPub;                  // its static key; empty when it sent none
    std::string hostname;
    std::string os;
    std::string platform;
    std::string serial;
    std::uint64_t heartbeats = 0;
    std::optional<Heartbeat> lastHeartbeat;
};

// Everything counted since start, over all clients.
struct CoordinatorCounts {
    std::uint64_t registrations = 0;  // requests with a good tag that parsed
    std::uint64_t registerOks = 0;    // RegisterOk packets sent
    std::uint64_t heartbeats = 0;     // heartbeats opened and parsed
    std::uint64_t heartbeatAcks = 0;  // HeartbeatAck packets sent (replays too)
    std::uint64_t directories = 0;    // directory requests opened
    std::uint64_t resolves = 0;       // resolve requests opened
    std::uint64_t byes = 0;           // Byes opened
    std::uint64_t byePackets = 0;     // Bye packets of the network, opened or not,
                                      // silent or not
    std::uint64_t relayed = 0;        // inner packets handed on by the relay
    std::uint64_t relayDropped = 0;   // relay requests opened but not carried
    std::uint64_t discovers = 0;      // name probes answered
    std::uint64_t dropped = 0;        // datagrams refused: bad tag, foreign
                                      // network, unknown session, no parse
};

class TestCoordinator {
public:
    // Derives the network's keys and draws the static keys. Throws
    // std::runtime_error for a password that no key text can carry or an
    // overlay network that does not parse.
    explicit TestCoordinator(CoordinatorSettings settings = {});
    // Stops the thread and closes the socket.
    ~TestCoordinator();
    TestCoordinator(const TestCoordinator&) = delete;
    TestCoordinator& operator=(const TestCoordinator&) = delete;

    // Binds a free loopback address 127.0.A.B (A and B in 1..254) on
    // CoordinatorPort (3457), tried at random until a bind succeeds, and
    // starts the thread. False with a reason when no address could be bound
    // or the coordinator already runs.
    bool start(std::string& error);
    // The same on the given IPv4 address.
    bool start(const std::string& bindAddress, std::string& error);
    // Stops the thread and closes the socket; the observations stay.
    void stop();
    bool running() const;

    // The bound address as dotted text, and as an endpoint with the port.
    std::string address() const;
    Endpoint endpoint() const;
    // The network key text that names this coordinator's address and password.
    std::string networkKey() const;
    // The password in lower case, as clients derive from it.
    std::string password() const;
    std::uint32_t networkId() const;
    // The static X25519 public key that RegisterOk presents right now (the
    // other one while the wrong-key switch is on). Stable for the life of
    // the object.
    Bytes staticPublicKey() const;

    // Faults and changes, effective for the next packet handled.
    // Answer nothing and change nothing; registration requests are still
    // recorded and counted, so that a test can watch the client keep asking.
    void setSilent(bool on);
    // Carry relay requests (the default) or drop them, whatever clients
    // were told when they registered.
    void setRelay(bool on);
    // Answer every registration with this status (0 admits).
    void setRegisterStatus(std::uint8_t status);
    // Send RegisterOk with a tag that does not verify.
    void setBadRegisterHmac(bool on);
    // Present (and use) a second static key instead of the usual one.
    void setWrongStaticKey(bool on);
    void setServerKeys(ServerKeys mode);
    // Send each RegisterOk this long after its request arrived (0: at once).
    void setRegisterDelay(std::chrono::milliseconds delay);
    // After each fresh HeartbeatAck, send the previous one's bytes again.
    void setReplayAcks(bool on);
    void setAckPeers(AckPeers mode);
    // Status of every HeartbeatAck (0 accepts the session).
    void setHeartbeatStatus(std::uint8_t status);
    // Status of every DirectoryOk (0 lets the client use the list).
    void setDirectoryStatus(std::uint8_t status);
    // Heartbeat interval announced from now on (seconds; 0 keeps the client's).
    void setHeartbeatInterval(std::uint8_t seconds);
    // Raises the configuration version; returns the new one.
    std::uint32_t bumpConfigVersion();
    // Sets the configuration version outright (0 included).
    void setConfigVersion(std::uint32_t version);
    // Raises the peers generation; returns the new one. Registrations, Byes
    // and peer changes raise it too.
    std::uint64_t bumpPeersGeneration();

    // Directory entries and peers beside the registered clients.
    void addDevice(const DeviceInfo& device);
    void removeDevice(std::uint64_t mac);
    void addPeer(const PeerInfo& peer);
    void removePeer(std::uint64_t mac);

    // Sends a PeerKeysMsg with these keys to a registered client; false when
    // the client has no coordinator session.
    bool sendPeerKeys(std::uint64_t to, const std::vector<PeerKey>& keys);
    // Sends the last HeartbeatAck packet to that client again, byte for
    // byte; false when none was sent yet.
    bool resendLastHeartbeatAck(std::uint64_t to);
    // Sends any bytes from the coordinator's own address and port, as one
    // who spoofs that address could, also while the coordinator is silent.
    void sendRaw(const Endpoint& to, const Bytes& datagram);
    // Sends the RegisterOk that admitted that client last time again, byte
    // for byte, as a replay; false when it was never admitted.
    bool resendLastRegisterOk(std::uint64_t to);
    // The RegisterOk packet that admitted that client last time, as one on
    // the path records it; empty when it was never admitted.
    Bytes lastRegisterOk(std::uint64_t to) const;

    // Observations, copied under the lock.
    CoordinatorCounts counts() const;
    // Every registration request seen, oldest first.
    std::vector<SeenRegister> registerRequests() const;
    std::optional<SeenRegister> lastRegisterRequest() const;
    // Every resolve request opened, oldest first.
    std::vector<Resolve> resolveRequests() const;
    // Every client admitted so far, in order of first admission.
    std::vector<ClientView> clients() const;
    std::optional<ClientView> client(std::uint64_t mac) const;

    // Waits until the predicate holds or the timeout runs out; true when it
    // held. The predicate runs on the caller's thread without any lock of
    // the coordinator held, each time the coordinator handled a packet and
    // at least every 20 ms, so it may test other objects too.
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::test
