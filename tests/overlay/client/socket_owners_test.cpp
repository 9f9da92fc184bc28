/*
 * Checks that the owner (uid and inode) of a socket is found from its local port or from the two
 * ends of a TCP connection. The tests enter a scope with ORVIX_ENTER_NETNS, most fill the tables
 * with a crowd of this process's UDP sockets, and forked NobodySocket children hold the sockets of
 * another user. The children report port and inode through a pipe, and those numbers are what the
 * lookups are compared with. The last tests compare the text tables with netlink's answer and then
 * repeat the lookups in a child where a seccomp filter refuses netlink.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "overlay/client/socket_owners.h"
#include "overlay/client/socket_table.h"
#include "tests/common/unprivileged.h"
#include "tests/overlay/client/netns_scope.h"

namespace orvix {
namespace {

using ::orvix::testing::kUnprivilegedGroup;
using ::orvix::testing::kUnprivilegedUser;

// Enough sockets that the /proc/net tables run to hundreds of kilobytes.
constexpr int kCrowd = 3000;

// Port 0 leaves the choice to the kernel at bind. A family other than AF_INET is treated as IPv6,
// and the unused rest of the storage stays zero.
sockaddr_storage loopback(int family, std::uint16_t port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
    }
    return address;
}

socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Gives the port in host byte order. If getsockname fails, the address stays all zero and the
// result is 0, which NobodySocket::holding() takes as a failure.
std::uint16_t portOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// For a socket, st_ino is the same inode number that the kernel lists in its socket tables, which
// makes it the key for telling two sockets on one port apart. 0 means that fstat failed.
std::uint64_t inodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// Sockets of this process that stay open for the test, closed at its end.
class OwnSockets {
public:
    ~OwnSockets() {
        for (int fd : fds_) ::close(fd);
    }
    // Takes ownership of fd and hands it back, so that a call to socket or accept4 can be wrapped
    // in place. A failed call's negative value is passed through but not stored, and the caller
    // has to check it.
    int add(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // UDP sockets on loopback ports the kernel picks, so that the tables
    // of the namespace are large.
    bool crowd(int count) {
        // Families alternate, so a count of 3000 gives 1500 sockets in each family's table. A
        // socket is recorded before it is bound, so it is closed at the end even when bind fails
        // and the loop stops.
        for (int i = 0; i < count; ++i) {
            const int family = i % 2 == 0 ? AF_INET : AF_INET6;
            const int fd = add(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_storage any = loopback(family, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), lengthOf(family)) != 0) return false;
        }
        return true;
    }

private:
    std::vector<int> fds_;
};

// What the unprivileged child does with its one socket.
enum class Held { udp, tcpListener, tcpClient };

// A child process of the user "nobody" holding one socket until the object
// ends: it reports the socket's port and inode once the socket is there.
class NobodySocket {
public:
    // For tcpClient, connectTo is the port on loopback the child connects to.
    NobodySocket(Held held, int family, std::uint16_t connectTo = 0) {
        // report carries the child's port and inode to the parent. Nothing is ever written to
        // hold: the child waits on it until the parent's end is closed.
        int report[2], hold[2];
        if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        // The child must drop its own copy of hold's write end, or its read below would never see
        // the end of the pipe. Children forked later also inherit the write ends of earlier
        // holders, so an earlier child can end only once the later ones are gone; local objects
        // destroyed in reverse order give just that.
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            std::uint64_t said[2] = {0, 0};
            // Groups go first and the user id last, because after setuid the process no longer has
            // the right to change its groups. If a step is refused, said stays zero and the parent
            // sees holding() as false.
            if (::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGroup) == 0 &&
                ::setuid(kUnprivilegedUser) == 0) {
                // Created after the change of user, so that the kernel records the unprivileged
                // uid as the socket's owner.
                const int fd = ::socket(family, (held == Held::udp ? SOCK_DGRAM : SOCK_STREAM), 0);
                const sockaddr_storage here = loopback(family, 0);
                const sockaddr_storage there = loopback(family, connectTo);
                bool ok = fd >= 0;
                // The client is not bound, so connect picks its local port, and that port is what
                // gets reported, not connectTo. connect succeeds before the parent calls accept,
                // because the kernel completes the handshake in the listener's backlog.
                if (ok && held == Held::tcpClient)
                    ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&there), lengthOf(family)) == 0;
                else if (ok)
                    ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&here), lengthOf(family)) == 0 &&
                         (held != Held::tcpListener || ::listen(fd, 4) == 0);
                if (ok) {
                    said[0] = portOf(fd);
                    said[1] = inodeOf(fd);
                }
            }
            (void)!::write(report[1], said, sizeof said);
            // read returns 0 once the write end is closed, and that ends the wait. The child then
            // leaves through _exit, so that it runs none of the exit handlers or destructors it
            // inherited from the test program.
            char end;
            while (::read(hold[0], &end, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        // This read blocks until the child has its socket or has given up, so the socket exists
        // when the constructor returns. With the parent's copy of the write end closed, a child
        // that dies early gives n == 0 rather than a hang.
        std::uint64_t said[2] = {0, 0};
        ssize_t n = 0;
        while ((n = ::read(report[0], said, sizeof said)) < 0 && errno == EINTR) {
        }
        ::close(report[0]);
        // The 16 bytes are far below the size up to which a pipe write is atomic, so they arrive
        // together; a shorter read leaves port_ and inode_ at 0.
        if (n == sizeof said) {
            port_ = std::uint16_t(said[0]);
            inode_ = said[1];
        }
    }
    ~NobodySocket() {
        // The pipe has to be closed before waitpid, because the child lives until it sees the end
        // of the pipe; in the other order both would wait forever.
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    NobodySocket(const NobodySocket&) = delete;
    NobodySocket& operator=(const NobodySocket&) = delete;

    // The constructor has no other way to report failure, so tests must check this before they use
    // port() or inode().
    bool holding() const { return port_ != 0 && inode_ != 0; }
    std::uint16_t port() const { return port_; }
    std::uint64_t inode() const { return inode_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
    std::uint64_t inode_ = 0;
};

// The crowd needs some 3000 descriptors, above the common soft limit of 1024. Raising the soft
// limit as far as the hard one needs no privilege.
void allowManyDescriptors() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Both values must match in one entry; the uid from one owner and the inode from another don't
// count.
bool hasOwner(const std::vector<SocketOwner>& owners, std::uint32_t uid, std::uint64_t inode) {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const SocketOwner& o) { return o.uid == uid && o.inode == inode; });
}

struct PortCase {
    // Becomes the ending of the generated test's name, where gtest accepts letters, digits and
    // underscores.
    const char* name;
    // Has to fit held: udp with Held::udp, tcp with a TCP holder, or the lookup searches the wrong
    // table.
    SocketKind kind;
    Held held;
    int family;
};

class SocketsOnLocalPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(SocketsOnLocalPort, NamesTheOtherUsersSocketAmongThousands) {
    ORVIX_ENTER_NETNS(scope);
    allowManyDescriptors();
    OwnSockets crowd;
    ASSERT_TRUE(crowd.crowd(kCrowd)) << std::strerror(errno);
    const PortCase& c = GetParam();
    NobodySocket holder(c.held, c.family);
    ASSERT_TRUE(holder.holding());

    // A crowd socket of the other family may have the same port number on
    // its own address: it counts, as this user's.
    const std::vector<SocketOwner> owners = socketsOnLocalPort(c.kind, holder.port(), true);
    ASSERT_GE(owners.size(), 1u);
    // Two is the limit because sockets of one family can't share a port on the same loopback
    // address here: one entry is the holder, the other at most a crowd socket of the other family.
    ASSERT_LE(owners.size(), 2u);
    EXPECT_TRUE(hasOwner(owners, kUnprivilegedUser, holder.inode()));
    for (const SocketOwner& owner : owners)
        EXPECT_TRUE(owner.inode == holder.inode() || owner.uid == ::geteuid()) << owner.uid;
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketsOnLocalPort,
                         ::testing::Values(PortCase{"Udp4", SocketKind::udp, Held::udp, AF_INET},
                                           PortCase{"Udp6", SocketKind::udp, Held::udp, AF_INET6},
                                           PortCase{"Tcp4", SocketKind::tcp, Held::tcpListener, AF_INET},
                                           PortCase{"Tcp6", SocketKind::tcp, Held::tcpListener, AF_INET6}),
                         [](const auto& info) { return std::string(info.param.name); });

// An accepted socket keeps its listener's local port, so two sockets of this user sit on the port.
// The listeners-only lookup must give one of them, the full lookup both. The client has that port
// just as its remote end and must not appear in either.
TEST(SocketsOnLocalPort, ListenersOnlyLeavesOutConnectionsOnThePort) {
    ORVIX_ENTER_NETNS(scope);
    OwnSockets own;
    const int listener = own.add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage any = loopback(AF_INET, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), lengthOf(AF_INET)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::uint16_t port = portOf(listener);
    NobodySocket client(Held::tcpClient, AF_INET, port);
    ASSERT_TRUE(client.holding());
    // holding() has confirmed that the client is connected, so a connection is already queued and
    // accept4 does not block.
    const int accepted = own.add(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted, 0);

    const std::vector<SocketOwner> listeners = socketsOnLocalPort(SocketKind::tcp, port, true);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].inode, inodeOf(listener));
    const std::vector<SocketOwner> all = socketsOnLocalPort(SocketKind::tcp, port, false);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(hasOwner(all, ::geteuid(), inodeOf(accepted)));
    EXPECT_FALSE(hasOwner(all, kUnprivilegedUser, client.inode())) << "the client's local port is another";
}

// The two families differ in one case, where an IPv4 client reaches an IPv6 listener and its
// address appears in IPv4-mapped form.
struct ConnectionCase {
    const char* name;
    int serverFamily;
    int clientFamily;
};

class TcpSocketOwner : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(TcpSocketOwner, NamesTheClientOfAnAcceptedConnection) {
    ORVIX_ENTER_NETNS(scope);
    allowManyDescriptors();
    OwnSockets own;
    ASSERT_TRUE(own.crowd(kCrowd)) << std::strerror(errno);
    const ConnectionCase& c = GetParam();
    const int listener = own.add(::socket(c.serverFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A dual-stack listener on :: takes IPv4 clients as IPv4-mapped peers.
    sockaddr_storage where = loopback(c.serverFamily, 0);
    if (c.serverFamily == AF_INET6 && c.clientFamily == AF_INET)
        reinterpret_cast<sockaddr_in6&>(where).sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), lengthOf(c.serverFamily)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    NobodySocket client(Held::tcpClient, c.clientFamily, portOf(listener));
    ASSERT_TRUE(client.holding());
    // A second connection of this user's own to the same listener, which
    // must not be taken for the first.
    const int mine = own.add(::socket(c.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage server = loopback(c.clientFamily, portOf(listener));
    ASSERT_EQ(::connect(mine, reinterpret_cast<const sockaddr*>(&server), lengthOf(c.clientFamily)), 0);

    std::vector<std::uint64_t> named;
    // Two connections are waiting, the nobody client's and this user's own. The loop does not
    // depend on which one is accepted first; it gathers the inodes and compares them as a set
    // below.
    for (int i = 0; i < 2; ++i) {
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        const int accepted = own.add(
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        ASSERT_GE(accepted, 0);
        ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
        // The addresses are given as the server sees them, but the socket wanted is the client's,
        // whose own local address is peer and whose remote address is local.
        const std::optional<SocketOwner> owner = tcpSocketOwner(peer, local);
        ASSERT_TRUE(owner.has_value());
        // The inode decides which uid is expected, so an answer that mixes one client's inode with
        // the other's uid fails.
        EXPECT_EQ(owner->uid, owner->inode == client.inode() ? kUnprivilegedUser : ::geteuid());
        named.push_back(owner->inode);
    }
    // Sorted on both sides, the lists are equal only if each client was named once. Naming this
    // user's socket for both connections would give the same inode twice and fail.
    std::sort(named.begin(), named.end());
    std::vector<std::uint64_t> clients{client.inode(), inodeOf(mine)};
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(named, clients);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpSocketOwner,
                         ::testing::Values(ConnectionCase{"Ipv4", AF_INET, AF_INET},
                                           ConnectionCase{"Ipv6", AF_INET6, AF_INET6},
                                           ConnectionCase{"Ipv4ToDualStack", AF_INET6, AF_INET}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpSocketOwner, NoneForAConnectionThatIsNotThere) {
    ORVIX_ENTER_NETNS(scope);
    EXPECT_FALSE(tcpSocketOwner(loopback(AF_INET, 40001), loopback(AF_INET, 40002)).has_value());
}

// The text tables, read where netlink is refused, give the same sockets as
// the kernel's answer however large they are.
TEST(SocketTable, TextTablesReadToTheirEndAgreeWithTheKernel) {
    ORVIX_ENTER_NETNS(scope);
    allowManyDescriptors();
    OwnSockets crowd;
    ASSERT_TRUE(crowd.crowd(kCrowd)) << std::strerror(errno);
    // The query names one family, so a crowd socket of the other family on the same port number is
    // not counted, and exactly one row is expected from each source.
    for (int family : {AF_INET, AF_INET6}) {
        NobodySocket holder(Held::udp, family);
        ASSERT_TRUE(holder.holding());
        socket_table::Query query;
        query.kind = SocketKind::udp;
        query.family = family;
        query.localPort = holder.port();
        // All 32 bits are set, so that the mask leaves out no socket state.
        query.states = 0xFFFFFFFFu;
        const auto fromKernel = socket_table::diagRows(query);
        const auto fromText = socket_table::procRows(query);
        ASSERT_TRUE(fromKernel.has_value());
        ASSERT_TRUE(fromText.has_value());
        ASSERT_EQ(fromKernel->size(), 1u);
        ASSERT_EQ(fromText->size(), 1u);
        EXPECT_EQ((*fromText)[0].owner.uid, kUnprivilegedUser);
        EXPECT_EQ((*fromText)[0].owner.inode, holder.inode());
        EXPECT_EQ((*fromKernel)[0].owner.inode, holder.inode());
        // Compares the whole storage, not just address and port, so both readers must also leave
        // the unused bytes the same.
        EXPECT_EQ(std::memcmp(&(*fromText)[0].local, &(*fromKernel)[0].local, sizeof(sockaddr_storage)), 0);
    }
}

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter below checks this value before
// it compares a call number.
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// Marks a machine without a filter; the test that needs one skips itself on this value.
constexpr std::uint32_t kAuditArch = 0;
#endif

// Runs body in a forked child whose netlink sockets the kernel refuses
// (EPERM from a seccomp filter, as a sandbox would give); what body
// returns comes back, or why the child could not run it.
std::string withoutNetlink(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Jump counts are relative to the next instruction. A foreign architecture falls through
        // to the first ALLOW. A call other than socket skips three instructions to the last ALLOW,
        // and a family other than AF_NETLINK skips one to the same place. What remains,
        // socket(AF_NETLINK, ...), gets EPERM without being run.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        std::string result;
        // An unprivileged process may install a filter only after giving up new privileges. A
        // filter can't be removed again, which is why this happens in a child and not in the test
        // process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            result = std::string("seccomp: ") + std::strerror(errno);
        } else if (::socket(AF_NETLINK, SOCK_DGRAM, 0) >= 0 || errno != EPERM) {
            // The probe guards against a filter that loads but does not match: netlink would then
            // still answer, and the test would prove nothing about the text tables.
            result = "netlink is not refused";
        } else {
            result = body();
        }
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[256];
    ssize_t n = 0;
    // Reads to the end of the pipe before waiting for the child, so that a result larger than the
    // pipe's buffer can't leave both sides stuck. A child that dies early yields a short or empty
    // string.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// For example uid 1000 with inode 4321 gives "1000 4321;". The closing semicolon keeps several
// owners in one answer apart.
std::string ownerText(const SocketOwner& owner) {
    return std::to_string(owner.uid) + " " + std::to_string(owner.inode) + ";";
}

// A sandbox that refuses netlink still gets every answer, from the text
// tables read to their end.
TEST(SocketOwners, WhereNetlinkIsRefusedTheTextTablesAnswer) {
    if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter written for this machine";
    ORVIX_ENTER_NETNS(scope);
    allowManyDescriptors();
    OwnSockets own;
    ASSERT_TRUE(own.crowd(kCrowd)) << std::strerror(errno);
    NobodySocket udp(Held::udp, AF_INET);
    NobodySocket listener(Held::tcpListener, AF_INET6);
    ASSERT_TRUE(udp.holding());
    ASSERT_TRUE(listener.holding());
    // Connected so that the listener's port has more than a listener to do with it; the
    // listeners-only lookup must still name just the listener.
    NobodySocket client(Held::tcpClient, AF_INET6, listener.port());
    ASSERT_TRUE(client.holding());
    // This user's server end of the same kind of connection, whose client
    // is the nobody one.
    const int server = own.add(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage any = loopback(AF_INET6, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&any), lengthOf(AF_INET6)), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    NobodySocket served(Held::tcpClient, AF_INET6, portOf(server));
    ASSERT_TRUE(served.holding());
    sockaddr_storage peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    const int accepted = own.add(::accept4(server, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
    ASSERT_GE(accepted, 0);
    // Both ends are captured before the fork, so the child can use its copies of them for the
    // lookup.
    ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength), 0);

    // The body runs in another process, where a failed gtest check would not reach this one, so
    // the answers travel back as text: three fields, parted by "|".
    const std::string answer = withoutNetlink([&] {
        std::string out;
        // A crowd socket of the other family may have the same port number
        // on its own address: this user's, and left out here.
        for (const SocketOwner& owner : socketsOnLocalPort(SocketKind::udp, udp.port(), false))
            if (owner.uid != ::geteuid()) out += ownerText(owner);
        out += "|";
        for (const SocketOwner& owner : socketsOnLocalPort(SocketKind::tcp, listener.port(), true))
            out += ownerText(owner);
        out += "|";
        if (const auto owner = tcpSocketOwner(peer, local)) out += ownerText(*owner);
        return out;
    });
    const std::string nobody = std::to_string(kUnprivilegedUser) + " ";
    // With U for the nobody uid and inodes 101, 102 and 103, the text must be "U 101;|U 102;|U
    // 103;". A lookup that finds nothing leaves its field empty, so a mismatch shows which one
    // failed.
    EXPECT_EQ(answer, nobody + std::to_string(udp.inode()) + ";|" + nobody + std::to_string(listener.inode()) + ";|" +
                          nobody + std::to_string(served.inode()) + ";");
}

}  // namespace
}  // namespace orvix
