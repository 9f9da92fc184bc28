// Where the pipeline's RTP comes from. The widget holds one UDP socket on
// 127.0.0.1 at its port from its first start (or the main window's
// holdVideoPort) until it goes, between sessions too: bound without address
// reuse, no other socket of this user or another can take the port or what
// the link forwards to it, and the link forwards only to this socket. It is
// bound to the loopback device, so that a frame that came in on another
// interface with a loopback address (from a LAN host, on a station whose
// interface routes such frames) is never taken, and connected to the one
// sender the session named (the link's forwarding socket, or a board on
// this machine), so that the kernel queues nothing of anybody else. A board
// on the LAN in a direct session is read from a socket of the session's
// own, on the local address that routes to the board (every address would
// clash with the held socket and take strangers' datagrams) and connected
// to the board's address. The source's filter drops what another sender
// sent before the socket was connected to the new one. GIO comes before
// Qt, whose "signals" keyword it uses as a name; the file stays out of
// unity builds for the same reason.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gst/net/gstnetaddressmeta.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overlay/protocol/thread_order.h"
#include "station/link/log_categories.h"
#include "station/link/port_holder.h"
#include "station/link/video_callbacks.h"
#include "station/link/video_widget.h"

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

QString dotted(quint32 address) {
    char text[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(address)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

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

// Connects the held socket to the accepted sender when that is on this
// machine, else to the socket itself: no one else can send from its address
// and port, so it then takes nothing at all. Port 0 takes every port of the
// sender's address.
bool connectHeld(int fd, quint64 accepted) {
    sockaddr_in peer = ipv4(INADDR_LOOPBACK, localPortOf(fd));
    if ((accepted & kSenderSet) && onLoopback(senderAddress(accepted)))
        peer = ipv4(senderAddress(accepted), senderPort(accepted));
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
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
    if (heldSocket && !connectHeld(socketFd(heldSocket), acceptedSender.load()))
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
    static const char kLoopbackDevice[] = "lo";
    const sockaddr_in address = ipv4(INADDR_LOOPBACK, quint16(port));
    const char* step = "bind to the loopback device";
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopbackDevice, sizeof kLoopbackDevice - 1) == 0;
    if (ok) {
        step = "listen";
        ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        step = "connect";
        ok = connectHeld(fd, accepted);
    }
    if (!ok) {
        code = errno;
        error = QStringLiteral("cannot %1 on 127.0.0.1:%2: %3").arg(QLatin1String(step)).arg(port).arg(errnoText(code));
        ::close(fd);
        return nullptr;
    }
    return wrap(fd, error);
}

GSocket* VideoCallbacks::openSessionSocket(quint64 accepted, int port, QString& error) {
    const quint32 board = senderAddress(accepted);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText(errno);
        return nullptr;
    }
    // The kernel's choice of source address towards the board: a connect
    // of a datagram socket sends nothing. The socket is then bound there.
    sockaddr_in towards = ipv4(board, 9);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&towards), sizeof towards) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = QStringLiteral("no route to %1: %2").arg(dotted(board), errnoText(errno));
        ::close(fd);
        return nullptr;
    }
    ::close(fd);
    const quint32 here = ntohl(local.sin_addr.s_addr);
    const int bound = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4(here, quint16(port));
    // Port 0 of the board: its video may leave from any of its ports.
    const sockaddr_in peer = ipv4(board, senderPort(accepted));
    if (bound < 0 || ::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::connect(bound, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = QStringLiteral("cannot listen on %1:%2: %3").arg(dotted(here)).arg(port).arg(errnoText(errno));
        if (bound >= 0) ::close(bound);
        return nullptr;
    }
    return wrap(bound, error);
}

bool VideoCallbacks::needsSessionSocket(quint64 accepted) {
    return (accepted & kSenderSet) && !onLoopback(senderAddress(accepted));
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
