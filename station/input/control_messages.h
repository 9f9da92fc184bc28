// The datagrams between the RC link client and the board: the RC channel
// packet, the board detection switch "DET", the board's "DETR" boxes and
// "DETS" state, and the ping request and reply. The RC packet and the ping
// datagrams carry no tag and are told apart by their size.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include "station/board/detection.h"
#include "station/input/joystick_reports.h"

inline constexpr int kRcPacketSize = 32;
inline constexpr int kPingRequestSize = 12;
inline constexpr int kPingReplySize = 20;

// 16 channels as CRSF values 172..1811, unsigned 16-bit little-endian.
QByteArray rcChannelsPacket(const JoystickChannels& channels);

// "DET" and one byte: 1 switches the board's detection on, 0 off.
QByteArray detectionSwitchCommand(bool on);

// The boxes of a "DETR" payload (the JSON after the tag): an array of
// objects with "x", "y", "w", "h", "conf" and the class index "c"; anything
// but an array gives no boxes, anything but an object an empty box.
QList<Detection> parseDetections(const QByteArray& json);

// The class name of a board detection's index: person to boat for 0..8,
// "?" otherwise.
QString detectionClassName(int index);

// The state character of a "DETS" reply (the byte after the tag, as
// Latin-1; U+0000 when there is none).
QString detectionState(const QByteArray& datagram);

// The station's ping: its clock in ms since the epoch and a sequence number.
QByteArray pingRequest(qint64 sentMs, quint32 seq);

// The board's answer: the request echoed, then its CPU load (percent) and
// temperature (degrees Celsius).
struct PingReply {
    qint64 sentMs = 0;
    quint32 seq = 0;
    float cpuLoad = 0;
    float temperature = 0;
    // The two measurements truncated toward zero as whole numbers, NaN as
    // 0 and values beyond int's range as its nearest end: the board's
    // floats are never converted to integers unchecked.
    int cpuPercent() const;
    int temperatureC() const;
};

// The reply's fields; nothing unless the datagram is exactly 20 bytes.
std::optional<PingReply> parsePingReply(const QByteArray& datagram);

// v truncated toward zero, NaN as 0 and anything beyond int's range as its
// nearest end.
int truncateToInt(double v);
