// The board's replies on the RC link as their readers take them, and the
// station's own datagrams as its writers make them. The first input byte
// chooses the reader (modulo 4), the rest is its input:
//   0  the JSON after "DETR": the boxes;
//   1  a whole "DETS" datagram: the state character;
//   2  a ping reply (any size; only 20 bytes are one);
//   3  16 channel values (2 bytes each, missing ones unset) for the RC
//      packet, then any double for the integer conversion of the board's
//      floats.
//
// What must hold: a box list is as long as the JSON array and every box
// has a label of the class table and a finite confidence; the state is one
// character, the byte after the tag; a ping reply reads back the bytes it
// holds, and its integer measurements are the truncated floats, held
// within int's range; an RC packet is 32 bytes of CRSF values 172..1811
// that grow with the channel values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

#include "fuzz/fuzz_check.h"
#include "station/input/control_messages.h"

namespace {

QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

void checkDetections(const QByteArray& json) {
    const QList<Detection> boxes = parseDetections(json);
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    FUZZ_CHECK(boxes.size() == (doc.isArray() ? doc.array().size() : 0));
    static const QStringList names = {"person", "bicycle", "car",   "motorcycle", "airplane",
                                      "bus",    "train",   "truck", "boat",       "?"};
    for (const Detection& d : boxes) {
        FUZZ_CHECK(names.contains(d.label));
        FUZZ_CHECK(std::isfinite(d.confidence));
    }
}

void checkState(const QByteArray& datagram) {
    const QString state = detectionState(datagram);
    FUZZ_CHECK(state.size() == 1);
    const char expected = datagram.size() > 4 ? datagram[4] : '\0';
    FUZZ_CHECK(state.at(0).unicode() == static_cast<unsigned char>(expected));
}

template <typename T>
T little(const QByteArray& d, int at) {
    T v;
    std::memcpy(&v, d.constData() + at, sizeof v);  // little-endian, as on the wire
    return v;
}

void checkTruncation(double v, int got) {
    if (std::isnan(v)) {
        FUZZ_CHECK(got == 0);
    } else if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
        FUZZ_CHECK(got == std::numeric_limits<int>::max());
    } else if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
        FUZZ_CHECK(got == std::numeric_limits<int>::min());
    } else {
        FUZZ_CHECK(static_cast<double>(got) == std::trunc(v));
    }
}

void checkPingReply(const QByteArray& datagram) {
    const std::optional<PingReply> reply = parsePingReply(datagram);
    FUZZ_CHECK(reply.has_value() == (datagram.size() == kPingReplySize));
    if (!reply) return;
    FUZZ_CHECK(reply->sentMs == little<qint64>(datagram, 0));
    FUZZ_CHECK(reply->seq == little<quint32>(datagram, 8));
    FUZZ_CHECK(std::memcmp(&reply->cpuLoad, datagram.constData() + 12, 4) == 0);
    FUZZ_CHECK(std::memcmp(&reply->temperature, datagram.constData() + 16, 4) == 0);
    checkTruncation(reply->cpuLoad, reply->cpuPercent());
    checkTruncation(reply->temperature, reply->temperatureC());
    // The request that the reply echoes is the station's own writing.
    FUZZ_CHECK(pingRequest(reply->sentMs, reply->seq) == datagram.left(kPingRequestSize));
}

void checkRcPacket(const std::uint8_t* data, std::size_t size) {
    JoystickChannels channels = unsetChannels();
    for (std::size_t i = 0; i < channels.size() && 2 * i + 1 < size; ++i)
        channels[i] = static_cast<qint16>(data[2 * i] | (data[2 * i + 1] << 8));
    const QByteArray packet = rcChannelsPacket(channels);
    FUZZ_CHECK(packet.size() == kRcPacketSize);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const quint16 value = little<quint16>(packet, static_cast<int>(2 * i));
        FUZZ_CHECK(value >= 172 && value <= 1811);
        FUZZ_CHECK(value == crsfChannelValue(channels[i]));
        // One step up on the stick never goes down on the wire.
        if (channels[i] < 32767) FUZZ_CHECK(crsfChannelValue(static_cast<qint16>(channels[i] + 1)) >= value);
    }
    if (size >= 40) {
        double v;
        std::memcpy(&v, data + 32, sizeof v);
        checkTruncation(v, truncateToInt(v));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    switch (data[0] % 4) {
    case 0: checkDetections(bytesOf(rest, restSize)); break;
    case 1: checkState(bytesOf(rest, restSize)); break;
    case 2: checkPingReply(bytesOf(rest, restSize)); break;
    case 3: checkRcPacket(rest, restSize); break;
    }
    return 0;
}
