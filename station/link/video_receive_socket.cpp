// Where the pipeline's RTP comes from: the UDP socket the widget opens for
// its source, bound without address reuse (a second socket, of this user
// or another, can then neither share the port nor take the datagrams), and
// the source's filter that lets through only the datagrams of the sender
// the session named (the link's forwarding socket, or the board's address
// in a direct session); anything else would put a stranger's picture on
// the screen. GIO comes before Qt, whose "signals" keyword it uses as a
// name; the file stays out of unity builds for the same reason.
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
#include "station/link/video_callbacks.h"
#include "station/link/video_widget.h"

namespace {

constexpr quint64 kSenderSet = quint64(1) << 48;

quint64 packSender(quint32 address, quint16 port) {
    return kSenderSet | (quint64(address) << 16) | port;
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
    const quint16 wantPort = quint16(accepted & 0xFFFF);
    const quint16 port = g_inet_socket_address_get_port(from);
    return ntohl(ip) == quint32((accepted >> 16) & 0xFFFFFFFF) && (wantPort == 0 || port == wantPort);
}

}  // namespace

void VideoWidget::setVideoSender(const QHostAddress& host, quint16 senderPort) {
    bool ok = false;
    const quint32 ip = host.toIPv4Address(&ok);
    acceptedSender.store(ok ? packSender(ip, senderPort) : 0);
}

quint16 VideoWidget::listeningPort() const {
    if (!videoSocket) return 0;
    GSocketAddress* local = g_socket_get_local_address(videoSocket, nullptr);
    if (!local) return 0;
    const quint16 bound = G_IS_INET_SOCKET_ADDRESS(local)
                              ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local))
                              : 0;
    g_object_unref(local);
    return bound;
}

GSocket* VideoCallbacks::openVideoSocket(quint64 accepted, int port, QString& error) {
    const quint32 sender = quint32((accepted >> 16) & 0xFFFFFFFF);
    // A sender on this machine reaches 127.0.0.1; only a board on the LAN
    // needs the other addresses.
    const bool loopbackOnly = !(accepted & kSenderSet) || (sender >> 24) == 127;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(QLatin1String(loopbackOnly ? "127.0.0.1" : "0.0.0.0"))
                    .arg(port)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return nullptr;
    }
    GError* gerror = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &gerror);
    if (!socket) {
        error = QString::fromUtf8(gerror ? gerror->message : "unknown");
        if (gerror) g_error_free(gerror);
        ::close(fd);
    }
    return socket;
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
