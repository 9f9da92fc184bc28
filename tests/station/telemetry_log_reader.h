// The station's telemetry log read back for the tests, from the file's
// layout alone (not the writer's or the viewer's code), so that a change of
// what the station writes shows as a difference from the layout.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarvex::test::tlog {

// One record of a .tlog file.
struct LogRecord {
    int type = 0;
    quint32 timeMs = 0;
    QByteArray payload;
};

inline constexpr int kChannels = 1;
inline constexpr int kPing = 2;
inline constexpr int kEvent = 3;
inline constexpr int kBoard = 4;
inline constexpr quint32 kDayMs = 24u * 3600u * 1000u;

inline quint32 le32(const QByteArray& b, qsizetype at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quint8>(b[at + i]);
    return v;
}

inline int le16s(const QByteArray& b, qsizetype at) {
    return static_cast<qint16>(static_cast<quint16>(static_cast<quint8>(b[at]) | (static_cast<quint8>(b[at + 1]) << 8)));
}

// The layout: the 8 bytes "TXLOG001", then records back to back, each a
// type byte, the milliseconds since local midnight (4 bytes, little-endian)
// and a payload whose size the type fixes: channels (1) 16 signed 16-bit
// values, ping (2) an unsigned 16-bit round trip, event (3) one code byte,
// and for code 6 a length byte and that many bytes of text after it, board
// (4) the CPU percent and the temperature, a byte each. False, with what
// was wrong and where, for a missing magic, an unknown type or a record cut
// short at the end (unless cutEnd allows one: a file being written).
inline bool readLog(const QByteArray& bytes, std::vector<LogRecord>& out, QString& error, bool cutEnd = false) {
    if (!bytes.startsWith("TXLOG001")) {
        error = "the file does not start with TXLOG001";
        return false;
    }
    qsizetype at = 8;
    while (at < bytes.size()) {
        const qsizetype left = bytes.size() - at;
        const int type = static_cast<quint8>(bytes[at]);
        qsizetype payload = -1;
        if (type == kChannels) payload = 32;
        if (type == kPing || type == kBoard) payload = 2;
        if (type == kEvent) {
            payload = 1;
            if (left >= 6 && static_cast<quint8>(bytes[at + 5]) == 6) payload = left >= 7 ? 2 + static_cast<quint8>(bytes[at + 6]) : 2;
        }
        if (payload < 0) {
            error = QStringLiteral("unknown record type %1 at byte %2").arg(type).arg(at);
            return false;
        }
        if (left < 5 + payload) {
            if (cutEnd) return true;
            error = QStringLiteral("a record of type %1 cut short at byte %2").arg(type).arg(at);
            return false;
        }
        out.push_back({type, le32(bytes, at + 1), bytes.mid(at + 5, payload)});
        at += 5 + payload;
    }
    return true;
}

// A record as one letter: events by code (S session start, C connection,
// U link up, D link down, J joystick connected, j joystick lost), p ping,
// b board, c channels.
inline QChar letter(const LogRecord& r) {
    if (r.type == kChannels) return 'c';
    if (r.type == kPing) return 'p';
    if (r.type == kBoard) return 'b';
    switch (r.payload.isEmpty() ? 0 : static_cast<quint8>(r.payload[0])) {
    case 1: return 'J';
    case 2: return 'j';
    case 3: return 'U';
    case 4: return 'D';
    case 5: return 'S';
    case 6: return 'C';
    default: return '?';
    }
}

// The records of the one .tlog file in a program folder's telem_logs; false,
// with why, when there is not exactly one or it does not read. cutEnd: as
// for readLog.
inline bool readRunLog(const QString& appDir, std::vector<LogRecord>& out, QString& fileName, QString& error,
                       bool cutEnd = false) {
    out.clear();
    const QString dir = appDir + QStringLiteral("/telem_logs");
    const QStringList files = QDir(dir).entryList({QStringLiteral("*.tlog")}, QDir::Files);
    if (files.size() != 1) {
        error = QStringLiteral("log files in %1: %2").arg(dir, files.join(QLatin1Char(' ')));
        return false;
    }
    fileName = files.first();
    QFile f(dir + QLatin1Char('/') + fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + f.fileName();
        return false;
    }
    return readLog(f.readAll(), out, error, cutEnd);
}

}  // namespace tarvex::test::tlog
