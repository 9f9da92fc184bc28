/*
 * Converts between the RC link's datagrams and the station's own values. Binary fields go out and
 * come in as little-endian through one pair of helpers, while detection boxes arrive as JSON. The
 * functions keep no state and can be called in any order. Malformed JSON turns into empty or zero
 * values, whereas a ping reply of the wrong size is refused as a whole. Floating-point input is
 * bounded before it is narrowed or made an integer.
 */
#include "station/input/control_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

template <typename T>
void putLittle(QByteArray& out, T value) {
    // The template type alone decides how many bytes go out, so callers name it:
    // putLittle<quint16> appends two.
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    out.append(raw, sizeof(T));
}

template <typename T>
T getLittle(const unsigned char* in, int offset) {
    return qFromLittleEndian<T>(in + offset);
}

// A JSON number as a float, within float's range: narrowing a larger
// double is undefined.
float narrowed(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(v, -kMax, kMax));
}

}  // namespace

QByteArray rcChannelsPacket(const JoystickChannels& channels) {
    QByteArray packet;
    packet.reserve(kRcPacketSize);
    // Sixteen channels of two bytes make the 32 bytes of kRcPacketSize. The packet has no tag, so
    // its size is what identifies it.
    for (qint16 v : channels) putLittle<quint16>(packet, crsfChannelValue(v));
    return packet;
}

QByteArray detectionSwitchCommand(bool on) {
    QByteArray command("DET");
    // Appending a single char keeps the zero byte too, so the command is 4 bytes long in both
    // cases.
    command.append(on ? '\x01' : '\x00');
    return command;
}

QString detectionClassName(int index) {
    static const char* const names[] = {"person", "bicycle", "car",   "motorcycle", "airplane",
                                        "bus",    "train",   "truck", "boat"};
    return index >= 0 && index < 9 ? QString::fromLatin1(names[index]) : QStringLiteral("?");
}

QList<Detection> parseDetections(const QByteArray& json) {
    QList<Detection> boxes;
    const QJsonArray array = QJsonDocument::fromJson(json).array();  // empty unless an array
    for (const QJsonValue& element : array) {
        const QJsonObject o = element.toObject();  // empty unless an object
        const double h = o.value(QLatin1String("h")).toDouble();
        const double w = o.value(QLatin1String("w")).toDouble();
        const double y = o.value(QLatin1String("y")).toDouble();
        const double x = o.value(QLatin1String("x")).toDouble();
        Detection d;
        d.box = QRectF(x, y, w, h);
        d.confidence = narrowed(o.value(QLatin1String("conf")).toDouble());
        // A missing or non-integer "c" becomes index 0.
        d.label = detectionClassName(o.value(QLatin1String("c")).toInt(0));
        boxes.append(d);
    }
    return boxes;
}

QString detectionState(const QByteArray& datagram) {
    const char c = datagram.size() > 4 ? datagram.at(4) : '\0';
    return QString(QChar::fromLatin1(c));
}

QByteArray pingRequest(qint64 sentMs, quint32 seq) {
    QByteArray request;
    request.reserve(kPingRequestSize);
    // 8 bytes of time and 4 of sequence make 12. parsePingReply reads the echo at the same
    // offsets, 0 and 8, so both must change together.
    putLittle<qint64>(request, sentMs);
    putLittle<quint32>(request, seq);
    return request;
}

std::optional<PingReply> parsePingReply(const QByteArray& datagram) {
    // The exact size makes every fixed offset below valid: the last field starts at 16 and ends at
    // 20.
    if (datagram.size() != kPingReplySize) return std::nullopt;
    unsigned char raw[kPingReplySize];
    std::memcpy(raw, datagram.constData(), sizeof raw);
    PingReply r;
    r.sentMs = getLittle<qint64>(raw, 0);
    r.seq = getLittle<quint32>(raw, 8);
    // The floats are read as 32-bit integers to settle the byte order, then copied bit for bit.
    // Assigning the integer to the float would convert its value instead of keeping its bits.
    const quint32 cpuBits = getLittle<quint32>(raw, 12);
    const quint32 tempBits = getLittle<quint32>(raw, 16);
    std::memcpy(&r.cpuLoad, &cpuBits, sizeof(float));
    std::memcpy(&r.temperature, &tempBits, sizeof(float));
    return r;
}

int PingReply::cpuPercent() const { return truncateToInt(cpuLoad); }

int PingReply::temperatureC() const { return truncateToInt(temperature); }

int truncateToInt(double v) {
    // NaN is tested first because it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // Only values strictly inside int's range get to the cast: 3e9 gives 2147483647, and -3.7
    // gives -3.
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
