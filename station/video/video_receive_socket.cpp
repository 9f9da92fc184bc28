// Where the pipeline's RTP comes from. The widget holds one UDP socket on
// every address (0.0.0.0) at its port from its first start (or the main
// window's holdVideoPort) until it goes, between sessions too, and the
// pipeline reads it in every session, through the link or directly with a
// board on the LAN. Bound without address reuse and to no device, it
// clashes with any other socket at the port, whatever address or device
// that one names, so no other program of this user or another can take the
// port on 127.0.0.1 (where the link forwards) or on a LAN address (where a
// direct board sends). It is not connected: a connect would narrow its
// bound address to the one routing to the sender and free the others for
// the taking. A socket filter in the kernel takes the one sender the
// session named (the link's forwarding socket, a board on this machine or
// on the LAN) and nothing else, so that the kernel queues nothing of
// anybody else; a datagram from a loopback address must have come in on
// the loopback device (a LAN host can put such a source on the wire of a
// station whose interface routes it). The source's filter drops what
// another sender sent before the socket's filter named the new one. GIO
// comes before Qt, whose "signals" keyword it uses as a name; the file
// stays out of unity builds for the same reason.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/net/gstnetaddressmeta.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overlay/protocol/thread_order.h"
#include "station/base/log_categories.h"
#include "station/base/port_holder.h"
#include "station/video/video_callbacks.h"
#include "station/video/video_widget.h"

namespace {

constexpr quint64 kSenderSet = quint64(1) << 48;
// Stale datagrams taken off a socket before its pipeline plays: more than a
// receive buffer holds.
constexpr int kMaxDrained = 4096;

quint64 packSender(quint32 address, quint16 port) {
    return kSenderSet | (quint64(address) << 16) | port;
}

quint32 senderAddress(quint64 accepted) { return quint32((accepted >> 16) & 0xFFFFFFFF); }

quint16 senderPort(quint64 accepted) { return quint16(accepted & 0xFFFF); }

bool onLoopback(quint32 address) { return (address >> 24) == 127; }

sockaddr_in ipv4(quint32 address, quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

bool fromSender(GstBuffer* buffer, quint64 accepted) {
    if (!(accepted & kSenderSet)) return false;
    GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
    if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return false;
    auto* from = G_INET_SOCKET_ADDRESS(meta->addr);
    GInetAddress* address = g_inet_socket_address_get_address(from);
    if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) return false;
    quint32 ip = 0;
    std::memcpy(&ip, g_inet_address_to_bytes(address), sizeof ip);
    const quint16 wantPort = senderPort(accepted);
    const quint16 port = g_inet_socket_address_get_port(from);
    return ntohl(ip) == senderAddress(accepted) && (wantPort == 0 || port == wantPort);
}

quint16 localPortOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// The kernel's filter for the accepted sender: its IPv4 source address
// (the network header's bytes 12-15), its UDP source port unless any port
// is taken (the transport header, where a UDP socket's filter starts) and,
// for a loopback address, the loopback device as the one it came in on.
// No sender: nothing is taken.
bool filterToSender(int fd, quint64 accepted) {
    constexpr sock_filter kDrop = BPF_STMT(BPF_RET | BPF_K, 0);
    constexpr sock_filter kTake = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu);
    sock_filter code[8];
    unsigned n = 0;
    if (accepted & kSenderSet) {
        const quint32 address = senderAddress(accepted);
        const quint16 port = senderPort(accepted);
        const unsigned loopbackDevice = onLoopback(address) ? ::if_nametoindex("lo") : 0;
        if (onLoopback(address) && loopbackDevice == 0) return false;
        // Each test jumps over what follows it to the drop at the end.
        unsigned left = 1 + (port != 0) + (loopbackDevice != 0);
        const auto test = [&](sock_filter load, quint32 value) {
            code[n++] = load;
            --left;
            code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, __u8(2 * left + 1));
        };
        test(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_NET_OFF + 12)), address);
        if (port != 0) test(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), port);
        if (loopbackDevice != 0)
            test(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, quint32(SKF_AD_OFF + SKF_AD_IFINDEX)), loopbackDevice);
        code[n++] = kTake;
    }
    code[n++] = kDrop;
    const sock_fprog program{static_cast<unsigned short>(n), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

GSocket* wrap(int fd, QString& error) {
    GError* gerror = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &gerror);
    if (!socket) {
        error = QString::fromUtf8(gerror ? gerror->message : "unknown");
        if (gerror) g_error_free(gerror);
        ::close(fd);
    }
    return socket;
}

int socketFd(GSocket* socket) { return socket ? g_socket_get_fd(socket) : -1; }

}  // namespace

void VideoWidget::setVideoSender(const QHostAddress& host, quint16 senderPort) {
    bool ok = false;
    const quint32 ip = host.toIPv4Address(&ok);
    acceptedSender.store(ok ? packSender(ip, senderPort) : 0);
    if (heldSocket && !filterToSender(socketFd(heldSocket), acceptedSender.load()))
        qCWarning(lcVideo()).noquote() << "cannot aim the video socket at" << host.toString() << ":"
                                       << errnoText(errno);
}

quint16 VideoWidget::listeningPort() const { return videoSocket ? localPortOf(socketFd(videoSocket)) : 0; }

quint16 VideoWidget::heldPort() const { return heldSocket ? localPortOf(socketFd(heldSocket)) : 0; }

bool VideoWidget::holdVideoPort() {
    if (heldSocket) return true;
    int code = 0;
    heldSocket = VideoCallbacks::openHeldSocket(acceptedSender.load(), port, heldError, code);
    if (!heldSocket) {
        // The operator learns who has the port, and can end that program.
        const QString holder = code == EADDRINUSE ? describePortHolder(PortProtocol::udp, quint16(port)) : QString();
        if (code != EADDRINUSE)
            heldRefusal = QStringLiteral("UDP-порт %1 для видео недоступен: %2").arg(port).arg(heldError);
        else if (holder.isEmpty())
            heldRefusal = QStringLiteral("UDP-порт %1 для видео занят другой программой").arg(port);
        else
            heldRefusal = QStringLiteral("UDP-порт %1 для видео занят: %2").arg(port).arg(holder);
        qCCritical(lcVideo()).noquote() << "Video port refused:" << heldError
                                        << (holder.isEmpty() ? QString() : QStringLiteral("(%1)").arg(holder));
        refreshNoLinkText();
        return false;
    }
    heldError.clear();
    heldRefusal.clear();
    refreshNoLinkText();
    emit heldPortChanged(heldPort());
    return true;
}

GSocket* VideoCallbacks::openHeldSocket(quint64 accepted, int port, QString& error, int& code) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        code = errno;
        error = errnoText(code);
        return nullptr;
    }
    const sockaddr_in address = ipv4(INADDR_ANY, quint16(port));
    // The filter comes first: nothing is queued before it holds.
    const char* step = "filter";
    bool ok = filterToSender(fd, accepted);
    if (ok) {
        step = "listen";
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (!ok) {
        code = errno;
        error = QStringLiteral("cannot %1 on 0.0.0.0:%2: %3").arg(QLatin1String(step)).arg(port).arg(errnoText(code));
        ::close(fd);
        return nullptr;
    }
    return wrap(fd, error);
}

void VideoCallbacks::drainSocket(GSocket* socket) {
    const int fd = socketFd(socket);
    char buffer[2048];
    for (int i = 0; fd >= 0 && i < kMaxDrained; ++i)
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0) break;
}

void VideoCallbacks::closeVideoSocket(GSocket* socket) {
    if (!socket) return;
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
}

GstPadProbeReturn VideoCallbacks::onSourceData(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto* widget = static_cast<VideoWidget*>(user);
    // Ordered after start and before the teardown, as the frame callback.
    const orvix::thread_order::CallbackScope scope(widget);
    const quint64 accepted = widget->acceptedSender.load();
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return fromSender(GST_PAD_PROBE_INFO_BUFFER(info), accepted) ? GST_PAD_PROBE_OK
                                                                    : GST_PAD_PROBE_DROP;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (!fromSender(gst_buffer_list_get(list, i), accepted)) gst_buffer_list_remove(list, i, 1);
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}
