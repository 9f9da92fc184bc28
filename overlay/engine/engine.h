// The overlay client as a program sees it: one Engine joins the overlay
// network with a Config, keeps the coordinator session alive, hands the
// network's directory and the peers' application datagrams to the program
// through two handlers, and reports its state as a snapshot and a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/client/config.h"
#include "overlay/protocol/messages.h"

namespace orvix {

// Called on the engine thread, with no engine lock held, for the decrypted
// payload of one application datagram from a peer. It may call sendDatagram
// or requestDirectory, but must not stop or destroy its own engine. While it
// runs the engine thread neither receives nor sends: what other threads send
// meanwhile goes out when it returns (sendDatagramNow's at once).
using DatagramHandler = std::function<void(std::uint64_t sender, const std::uint8_t* data,
                                           std::size_t length)>;

// Called on the engine thread, with no engine lock held, with the device
// list of one directory answer from the coordinator, in the order sent.
using DirectoryHandler = std::function<void(const std::vector<DeviceInfo>& devices)>;

// One peer of the status snapshot.
struct PeerStatus {
    std::string MAC;        // device id as MAC text
    std::string Name;
    std::string OS;
    std::string IPs;        // overlay addresses, dotted, joined by ","
    std::string Endpoint;   // direct endpoint text, empty when none
    std::string Path;       // "p2p", "relay" or empty
    std::string LastRecv;   // UTC time of the last packet, empty when never
    bool Established = false;
    std::uint64_t BytesSent = 0;
    std::uint64_t BytesRecv = 0;
    std::uint64_t PktsSent = 0;
    std::uint64_t PktsRecv = 0;
    std::uint64_t RelayPkts = 0;
};

// A self-contained snapshot of the engine, taken in one hold of its lock.
struct EngineStatus {
    bool Running = false;
    bool Connected = false;
    std::string State;       // "stopped", "starting", "registering", "connected" or "error"
    std::string LastError;
    std::string Server;      // coordinator address with its port
    std::string MAC;         // own device id as MAC text
    std::string Label;
    std::string Interface;
    std::uint32_t NetworkID = 0;
    std::vector<std::string> IPs;  // own overlay addresses, dotted
    std::string CIDR;
    std::string DNS;
    int MTU = 0;
    std::string PublicEp;    // own address as the coordinator sees it, empty when unknown
    std::string LastContact; // UTC time of the last accepted answer, empty when never
    bool RelayOn = false;
    std::uint64_t BytesIn = 0;
    std::uint64_t BytesOut = 0;
    std::uint64_t PacketsIn = 0;
    std::uint64_t PacketsOut = 0;
    std::vector<PeerStatus> Peers;
};

// What an accepted registration reply told the client about its network.
struct RegistrationInfo {
    std::vector<ManagedRoute> routes;  // the coordinator's managed routes, in its order
    std::uint32_t firstIp = 0;         // the first assigned overlay address (host value), 0 if none
    std::string cidr;                  // the overlay subnet as the coordinator wrote it
};

// Called on the engine thread, with no engine lock held, once per accepted
// registration reply. It may block (it runs between engine passes), but must
// not stop or destroy its own engine.
using RegistrationHandler = std::function<void(const RegistrationInfo& info)>;

// Behaviour that differs between the two programs that link the engine.
struct EngineOptions {
    // The console SSH proxy's variant: its client version and host name at
    // registration, its rejection texts and its failed-attempt log lines; a
    // dual-stack socket that keeps IPv6 sources; IPv6 endpoints in the
    // status written without leading zeros in their groups.
    bool console = false;
    // The label to register with and report, the empty text included; unset
    // leaves the engine's own (the configured device name or "win:" and the id).
    std::optional<std::string> label = std::nullopt;
    // Receives each accepted registration reply's routes and addresses.
    // (Initialised here so that EngineOptions{true} stays warning-free.)
    RegistrationHandler onRegistered = nullptr;
};

class Engine {
public:
    Engine();
    explicit Engine(const EngineOptions& options);
    // Stops the engine (as stop does) and frees its state.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stops a running engine, loads the configuration, device id, identity
    // and network keys, and starts the engine thread. True when the thread
    // was started; false with the reason in error (and in status().LastError).
    bool start(const Config& config, std::string& error);
    // Asks the engine thread to end (it says Bye when registered) and waits
    // for it. Harmless when nothing runs. From inside a handler it only asks.
    void stop();
    // True from a successful start until the engine thread ends.
    bool running() const;
    // A consistent copy of the engine's state; may wait for one engine pass.
    EngineStatus status() const;
    // The own device id; 0 until a start has loaded it.
    std::uint64_t deviceId() const;
    // Hands over every log line written since the last call, oldest first.
    std::vector<std::string> drainLog();
    // Adds packet-level lines to the log while on.
    void setTraceLog(bool on);
    // Installs (or, with an empty handler, removes) the datagram handler.
    // Install it before start: an engine with one runs without an adapter.
    void setDatagramHandler(DatagramHandler handler);
    // Installs, replaces or removes the directory handler, at any time.
    void setDirectoryHandler(DirectoryHandler handler);
    // Asks the coordinator for the directory when a session exists; the
    // answer reaches the directory handler. Nothing happens otherwise.
    void requestDirectory();
    // Accepts a datagram for a peer: sent, queued until a session exists,
    // or dropped under the queue limits. False for id 0, the own id, or an
    // engine that cannot take it. Any thread may call it, handlers too;
    // while the engine thread runs, the datagram is handed to it without
    // waiting for its pass. Datagrams leave in the order of the calls.
    bool sendDatagram(std::uint64_t peer, const std::uint8_t* data, std::size_t length);
    // The same, but sealed and sent on the calling thread when no engine
    // pass holds the engine's state at that moment and none of the peer's
    // datagrams waits in the engine's queue: a datagram of a thread of high
    // priority then does not wait for the engine thread to get a core.
    // Otherwise it goes as sendDatagram sends it. Datagrams of both calls
    // leave in the order of the calls.
    bool sendDatagramNow(std::uint64_t peer, const std::uint8_t* data, std::size_t length);

    // The engine state; defined only inside the engine library.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix
