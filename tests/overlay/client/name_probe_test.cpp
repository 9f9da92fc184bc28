// The name probe against a small coordinator of its own on a loopback
// address of its own (port 3457, as in every key), which answers each
// request as its script says.
#include "overlay/client/name_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "overlay/protocol/ids.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/messages.h"
#include "overlay/protocol/packet.h"
#include "overlay/protocol/sealing.h"
#include "overlay/protocol/secretkey.h"

namespace orvix {
namespace {

constexpr const char* kPassword = "a1b2c3d4";
// Cyrillic letters and spaces make the name multi-byte UTF-8, which must come back byte for byte.
const std::string kName = "Главная сеть 2026";

// What the coordinator does with one request. Silent sends nothing; EmptyName, WrongKey and
// OtherNetwork each spoil one property of an otherwise good reply, and Garbage is not a packet at
// all.
enum class Reply { Valid, Silent, EmptyName, WrongKey, OtherNetwork, Garbage };

// A UDP server on its own thread. The nth request gets the nth script entry, and the test thread
// reads what was recorded through accessors that share mutex_ with the server thread.
class ProbeResponder {
public:
    explicit ProbeResponder(std::vector<Reply> script) : script_(std::move(script)) {
        networkId_ = deriveNetworkId(kPassword);
        keys_ = deriveNetworkKeys(kPassword, networkId_);
        // Another password but the same network id, so a WrongKey reply differs from a good one in
        // its seal alone.
        otherKeys_ = deriveNetworkKeys("0badc0de", networkId_);
        std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
        for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
            const std::uint32_t ip = 0x7F000000u | ((1 + rng() % 250) << 16) | ((rng() % 256) << 8) |
                                     (1 + rng() % 254);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(CoordinatorPort);
            a.sin_addr.s_addr = htonl(ip);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
                address_ = uintToIp(ip);
            } else {
                ::close(fd);
            }
        }
        // A receive gives up after 100 ms, so serve() gets to look at stop_ even when no datagrams
        // come.
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The kernel's arrival time of each request, which no delay of this
        // thread can move.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // Started last, because serve() uses the socket, the keys and the script as soon as it
        // runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~ProbeResponder() {
        // The order matters: the thread leaves its loop on stop_, and the socket may be closed
        // only after the join, since the thread reads from it until then.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    // The bound address travels inside the key, so a probe given this text finds this responder
    // and no other.
    std::string keyText() const {
        std::string text, error;
        encodeSecretKey(SecretKey{address_, kPassword}, text, error);
        return text;
    }
    std::uint32_t networkId() const { return networkId_; }
    const Keys& keys() const { return keys_; }
    // The requests received so far, and when each arrived (nanoseconds).
    std::vector<Bytes> requests() {
        // Returns a copy made under the lock, as the server thread may still be appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::int64_t> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    // Every request the probe sent, once it has returned: a datagram sent
    // now arrives behind them, so when it has been taken, so have they.
    std::vector<Bytes> allRequests() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(CoordinatorPort);
        ::inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
        ::sendto(fd, kMarker, sizeof kMarker, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        std::unique_lock<std::mutex> lock(mutex_);
        // Bounded, so a lost marker ends in a short list and not in a hang. The flag is never
        // cleared, so only the first call on a responder waits for its marker.
        arrived_.wait_for(lock, std::chrono::seconds(60), [this] { return markerSeen_; });
        return requests_;
    }

private:
    // Each request is recorded before it is answered, so a probe that has its reply finds its
    // request already in the list.
    void serve() {
        std::uint8_t buf[4096];
        while (!stop_) {
            sockaddr_in from{};
            // Room for one timestamp message, aligned because the CMSG macros read cmsghdr
            // structures straight out of it.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            // A timeout also lands here and goes back to the stop_ check.
            if (n <= 0) continue;
            const socklen_t fromLen = msg.msg_namelen;
            std::int64_t at = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    // Seconds and nanoseconds become one number: 5 s and 250000000 ns give
                    // 5250000000.
                    at = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            // The marker is neither recorded nor answered, so it does not count as a request or
            // use up a script entry.
            if (n == sizeof kMarker && std::memcmp(buf, kMarker, sizeof kMarker) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                markerSeen_ = true;
                arrived_.notify_all();
                continue;
            }
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.emplace_back(buf, buf + n);
                arrivals_.push_back(at);
                // Taken under the same lock as the append, this is the request's position and so
                // its place in the script.
                index = requests_.size() - 1;
            }
            // Requests beyond the script get no answer, which is how an empty script makes a
            // silent coordinator.
            const Reply reply = index < script_.size() ? script_[index] : Reply::Silent;
            const Bytes answer = build(reply);
            if (!answer.empty()) {
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
            }
        }
    }

    // Gives the datagram to send back, or an empty one for no answer. The sealed kinds share one
    // path and differ only in name, network id or key.
    Bytes build(Reply reply) const {
        if (reply == Reply::Silent) return {};
        if (reply == Reply::Garbage) return Bytes{'n', 'o', 'p', 'e'};
        DiscoverOk ok;
        ok.MTU = 1280;
        ok.PublicEndpoint.IP = {127, 0, 0, 1};
        ok.PublicEndpoint.Port = 4000;
        ok.NetworkName = reply == Reply::EmptyName ? "" : kName;
        // The reply is still sealed with the right key, so the id is all that can give it away.
        const std::uint32_t id = reply == Reply::OtherNetwork ? networkId_ + 1 : networkId_;
        // The header goes into the seal as well as the packet, so it has to be final before
        // sealHmac is called.
        const Header h = newHeader(TypeDiscoverOk, id, 0, 1);
        const Keys& k = reply == Reply::WrongKey ? otherKeys_ : keys_;
        return buildPacket(h, sealHmac(k.MacKey, h, ok.marshal()));
    }

    std::vector<Reply> script_;
    std::uint32_t networkId_ = 0;
    Keys keys_, otherKeys_;
    int fd_ = -1;
    std::string address_;
    std::atomic<bool> stop_{false};
    static constexpr std::uint8_t kMarker[] = {'e', 'n', 'd'};
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool markerSeen_ = false;
    std::vector<Bytes> requests_;
    std::vector<std::int64_t> arrivals_;
    std::thread thread_;
};

// One scripted coordinator and what the probe should make of it.
struct ProbeCase {
    const char* what;
    std::vector<Reply> script;
    bool found;
    // One when the first reply is good, otherwise two: after a refused or absent reply the probe
    // asks once more and then gives up.
    std::size_t requests;
    // The first request gets no reply it takes within the wait, so a second
    // one may follow only once the whole wait has passed.
    bool retryAfterTheWait;
};

// The probe waits 1200 ms for each reply.
constexpr std::int64_t kReplyWaitNs = 1200 * 1000000LL;

// Each case runs in its own thread with its own responder, collects its complaints as text, and is
// judged after the joins. Run one after another, the silent case alone would hold up the rest for
// two full waits.
TEST(NameProbe, TakesOnlyRepliesWithTheNetworksSealIdAndAName) {
    const std::vector<ProbeCase> cases = {
        {"answered at once", {Reply::Valid}, true, 1, true},
        {"silent coordinator", {}, false, 2, true},
        {"nameless replies", {Reply::EmptyName, Reply::EmptyName}, false, 2, false},
        {"another network's seal, then a good reply", {Reply::WrongKey, Reply::Valid}, true, 2, false},
        {"another network's id", {Reply::OtherNetwork, Reply::OtherNetwork}, false, 2, false},
        {"garbage, then a good reply", {Reply::Garbage, Reply::Valid}, true, 2, false},
    };
    std::vector<std::thread> runs;
    // The cases wait on their own coordinators side by side.
    std::vector<std::string> failures(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        runs.emplace_back([&, i] {
            const ProbeCase& c = cases[i];
            ProbeResponder coordinator(c.script);
            // A sentinel: a failed probe must leave the caller's name as it was.
            std::string name = "unchanged";
            const bool found = probeNetworkName(coordinator.keyText(), 0x02aabbccddeeffull, name);
            // Called before arrivals(), so that once the marker has been taken both lists are
            // complete.
            const std::vector<Bytes> requests = coordinator.allRequests();
            const std::vector<std::int64_t> at = coordinator.arrivals();
            // Each thread writes only to its own slot, and the vector got its full size
            // beforehand, so no lock is needed.
            std::string& f = failures[i];
            if (found != c.found) f += " result";
            if (name != (c.found ? kName : "unchanged")) f += " name=" + name;
            // A reply later than the wait (a machine too busy to answer in
            // time) may bring the one retry the probe has; nothing else may.
            const bool gapAfterWait = at.size() == 2 && at[1] - at[0] >= kReplyWaitNs;
            const bool lateRetry = c.requests == 1 && requests.size() == 2 && gapAfterWait;
            if (requests.size() != c.requests && !lateRetry)
                f += " requests=" + std::to_string(requests.size());
            if (c.retryAfterTheWait && requests.size() == 2 && !gapAfterWait)
                f += " retried before the wait was over";
            // The retry must repeat the first request byte for byte.
            if (requests.size() == 2 && requests[0] != requests[1]) f += " retry differs";
        });
    }
    for (std::thread& t : runs) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failures[i], "") << cases[i].what;
}

// Takes the recorded request apart with the protocol's own parser and the network's keys. Device
// id 0 is run as well, because it goes out as source id 1.
TEST(NameProbe, TheRequestIsASealedDiscoverThatAsksForTheName) {
    for (const std::uint64_t device : {0x02aabbccddeeffull, 0ull}) {
        ProbeResponder coordinator({Reply::Valid});
        std::string name;
        ASSERT_TRUE(probeNetworkName(coordinator.keyText(), device, name));
        const std::vector<Bytes> requests = coordinator.allRequests();
        // At least one request must be there before requests[0] is read below.
        ASSERT_GE(requests.size(), 1u);
        if (requests.size() > 1) {  // only when the answer came later than the wait
            ASSERT_EQ(requests.size(), 2u);
            const std::vector<std::int64_t> at = coordinator.arrivals();
            EXPECT_GE(at[1] - at[0], kReplyWaitNs);
        }
        Packet p;
        ASSERT_TRUE(parsePacket(requests[0].data(), requests[0].size(), p));
        EXPECT_EQ(p.Header.Type, TypeDiscover);
        EXPECT_EQ(p.Header.NetworkID, coordinator.networkId());
        EXPECT_EQ(p.Header.SrcID, device == 0 ? 1 : device);
        EXPECT_EQ(p.Header.DstID, 0u);
        // Opens only with the network's own MAC key, which shows that the probe derived its keys
        // from the password in the key text.
        EXPECT_TRUE(openHmac(coordinator.keys().MacKey, p.Header, p.Payload, p.Tag));
        Discover d;
        ASSERT_TRUE(Discover::parse(p.Payload.data(), p.Payload.size(), d));
        EXPECT_TRUE(d.WantName);
        // Pins the encoded size of a Discover that asks for the name, so a field added or dropped
        // shows up here.
        EXPECT_EQ(p.Payload.size(), 25u);
    }
}

TEST(NameProbe, AnUndecodableKeySendsNothing) {
    ProbeResponder coordinator({Reply::Valid});
    std::string name = "unchanged";
    EXPECT_FALSE(probeNetworkName("not a key", 1, name));
    // Dropping the first two characters spoils a key that names this live responder, so a request
    // sent in spite of that would be seen.
    EXPECT_FALSE(probeNetworkName(coordinator.keyText().substr(2), 1, name));
    EXPECT_EQ(name, "unchanged");
    // The marker has gone through the socket by now, so an empty list means nothing was sent, not
    // that it has yet to arrive.
    EXPECT_TRUE(coordinator.allRequests().empty());
}

}  // namespace
}  // namespace orvix
