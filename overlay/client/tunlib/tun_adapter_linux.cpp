// The adapter library over the kernel's tun driver: an adapter is one tun
// interface opened with IFF_TUN | IFF_NO_PI (bare IP packets), a session
// reads and writes that interface through two packet rings, and the read
// event is the tun descriptor itself, which polls readable while the kernel
// holds a packet for us.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "overlay/client/interface_name.h"
#include "overlay/client/text.h"
#include "overlay/client/tunlib/packet_ring.h"
#include "overlay/client/tunlib/tunlib.h"

#define ORVIX_TUN_EXPORT extern "C" __attribute__((visibility("default")))

struct OrvixTunAdapter {
    int fd = -1;
    std::string name;
};

struct OrvixTunSession {
    OrvixTunSession(int descriptor, std::size_t capacity)
        : fd(descriptor), receive(capacity), send(capacity) {}
    int fd;
    std::mutex receiveMutex;
    orvix::PacketRing receive;
    std::mutex sendMutex;
    orvix::PacketRing send;
};

namespace {

constexpr std::uint32_t kMinCapacity = 0x20000;    // 128 KiB
constexpr std::uint32_t kMaxCapacity = 0x4000000;  // 64 MiB
constexpr std::uint32_t kLibraryVersion = 0x00010000;

// The UTF-8 name of a UTF-16 argument, or empty when it breaks the kernel's
// naming rules.
std::string interfaceName(const char16_t* name) {
    if (name == nullptr) return {};
    std::string utf8 = orvix::wideToUtf8(std::u16string_view(name));
    if (!orvix::isValidInterfaceName(utf8)) return {};
    return utf8;
}

// Opens the tun control device and binds it to the named interface; -1 with
// errno on failure.
int attachTun(const std::string& name, bool exclusive) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (exclusive) request.ifr_flags |= IFF_TUN_EXCL;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

OrvixTunAdapter* newAdapter(int fd, const std::string& name) {
    auto* adapter = new (std::nothrow) OrvixTunAdapter;
    if (adapter == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    adapter->fd = fd;
    adapter->name = name;
    return adapter;
}

// A session is of use only on a running interface; failure is left to the
// address step, which brings the link up as well.
void bringUp(const std::string& name) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(sock, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) == 0) {
        request.ifr_flags |= IFF_UP;
        ::ioctl(sock, SIOCSIFFLAGS, &request);
    }
    ::close(sock);
}

bool validCapacity(std::uint32_t capacity) {
    return capacity >= kMinCapacity && capacity <= kMaxCapacity &&
           (capacity & (capacity - 1)) == 0;
}

}  // namespace

ORVIX_TUN_EXPORT TunAdapterHandle WintunCreateAdapter(const char16_t* name, const char16_t*,
                                                      const TunGuid*) {
    const std::string ifName = interfaceName(name);
    if (ifName.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = attachTun(ifName, true);
    if (fd < 0) return nullptr;
    return newAdapter(fd, ifName);
}

ORVIX_TUN_EXPORT TunAdapterHandle WintunOpenAdapter(const char16_t* name) {
    const std::string ifName = interfaceName(name);
    if (ifName.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // Attaching by name would create a missing interface, so look first.
    if (::if_nametoindex(ifName.c_str()) == 0) {
        errno = ENODEV;
        return nullptr;
    }
    const int fd = attachTun(ifName, false);
    if (fd < 0) return nullptr;
    return newAdapter(fd, ifName);
}

ORVIX_TUN_EXPORT void WintunCloseAdapter(TunAdapterHandle adapter) {
    if (adapter == nullptr) return;
    if (adapter->fd >= 0) ::close(adapter->fd);
    delete adapter;
}

ORVIX_TUN_EXPORT TunSessionHandle WintunStartSession(TunAdapterHandle adapter,
                                                     std::uint32_t capacity) {
    if (adapter == nullptr || adapter->fd < 0 || !validCapacity(capacity)) {
        errno = EINVAL;
        return nullptr;
    }
    // The session keeps its own descriptor, so the interface outlives a
    // caller that closes the adapter first.
    const int fd = ::fcntl(adapter->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    auto* session = new (std::nothrow) OrvixTunSession(fd, capacity);
    if (session == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    bringUp(adapter->name);
    return session;
}

ORVIX_TUN_EXPORT void WintunEndSession(TunSessionHandle session) {
    if (session == nullptr) return;
    ::close(session->fd);
    delete session;
}

ORVIX_TUN_EXPORT int WintunGetReadWaitEvent(TunSessionHandle session) {
    return session == nullptr ? -1 : session->fd;
}

ORVIX_TUN_EXPORT std::uint8_t* WintunReceivePacket(TunSessionHandle session,
                                                   std::uint32_t* packetSize) {
    if (session == nullptr || packetSize == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(session->receiveMutex);
    std::uint8_t* slot = session->receive.reserve(orvix::kMaxTunPacket);
    if (slot == nullptr) {
        errno = ENOBUFS;  // every slot is still held by the caller
        return nullptr;
    }
    ssize_t n = 0;
    do {
        n = ::read(session->fd, slot, orvix::kMaxTunPacket);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int saved = n == 0 ? EAGAIN : errno;
        session->receive.cancel();
        errno = saved;
        return nullptr;
    }
    session->receive.commit(static_cast<std::uint32_t>(n));
    *packetSize = static_cast<std::uint32_t>(n);
    return slot;
}

ORVIX_TUN_EXPORT void WintunReleaseReceivePacket(TunSessionHandle session,
                                                 const std::uint8_t* packet) {
    if (session == nullptr) return;
    std::lock_guard<std::mutex> lock(session->receiveMutex);
    session->receive.release(packet);
}

ORVIX_TUN_EXPORT std::uint8_t* WintunAllocateSendPacket(TunSessionHandle session,
                                                        std::uint32_t packetSize) {
    if (session == nullptr || packetSize == 0 || packetSize > orvix::kMaxTunPacket) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(session->sendMutex);
    std::uint8_t* slot = session->send.allocate(packetSize);
    if (slot == nullptr) errno = ENOBUFS;
    return slot;
}

ORVIX_TUN_EXPORT void WintunSendPacket(TunSessionHandle session, const std::uint8_t* packet) {
    if (session == nullptr) return;
    std::lock_guard<std::mutex> lock(session->sendMutex);
    std::uint32_t size = 0;
    if (!session->send.slotSize(packet, size)) return;  // not one of ours
    // The kernel takes or drops the packet at once; a drop is not reported,
    // as with any full queue on the way.
    ssize_t n = 0;
    do {
        n = ::write(session->fd, packet, size);
    } while (n < 0 && errno == EINTR);
    (void)n;
    session->send.release(packet);
}

ORVIX_TUN_EXPORT std::uint32_t WintunGetRunningDriverVersion(void) { return kLibraryVersion; }

ORVIX_TUN_EXPORT void WintunGetAdapterLUID(TunAdapterHandle adapter, std::uint64_t* luid) {
    if (luid == nullptr) return;
    *luid = 0;
    if (adapter == nullptr) return;
    *luid = ::if_nametoindex(adapter->name.c_str());
}
