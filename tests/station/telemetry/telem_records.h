// The telemetry log's records as the tests read them back: split by the
// sizes their types fix, for the writer's own tests and for the tests that
// look at what the station logged during a session.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <vector>

#include "station/telemetry/telem_log.h"

namespace tarvex::test {

struct TelemRecord {
    quint8 type = 0;
    quint32 timeMs = 0;
    QByteArray payload;
};

inline quint32 telemLe32(const QByteArray& b, qsizetype at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quint8>(b[at + i]);
    return v;
}

// Splits the records after the magic by the sizes their types fix; false
// at an unknown type or a record cut short.
inline bool parseTelemRecords(const QByteArray& bytes, qsizetype from, std::vector<TelemRecord>& out) {
    qsizetype at = from;
    while (at < bytes.size()) {
        if (bytes.size() - at < static_cast<qsizetype>(kTelemRecordHead)) return false;
        TelemRecord r;
        r.type = static_cast<quint8>(bytes[at]);
        r.timeMs = telemLe32(bytes, at + 1);
        qsizetype size = 0;
        switch (static_cast<TelemRecordType>(r.type)) {
        case TelemRecordType::Channels: size = kTelemChannelsSize; break;
        case TelemRecordType::Ping: size = kTelemPingSize; break;
        case TelemRecordType::Board: size = kTelemBoardSize; break;
        case TelemRecordType::Event:
            size = kTelemEventSize;
            if (bytes.size() > at + 5 && static_cast<quint8>(bytes[at + 5]) == 6) {
                if (bytes.size() <= at + 6) return false;
                size = 7 + static_cast<quint8>(bytes[at + 6]);
            }
            break;
        default: return false;
        }
        if (bytes.size() - at < size) return false;
        r.payload = bytes.mid(at + 5, size - 5);
        out.push_back(r);
        at += size;
    }
    return true;
}

// The .tlog files of a program folder, oldest name first.
inline QStringList telemLogFiles(const QString& appDir) {
    return QDir(appDir + "/telem_logs").entryList({"*.tlog"}, QDir::Files, QDir::Name);
}

// Every record of every log file of the folder, in file order; records of
// a file cut short at its end are those before the cut.
inline std::vector<TelemRecord> telemRecordsIn(const QString& appDir) {
    std::vector<TelemRecord> out;
    for (const QString& name : telemLogFiles(appDir)) {
        QFile f(appDir + "/telem_logs/" + name);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        if (!bytes.startsWith(kTelemMagic)) continue;
        parseTelemRecords(bytes, static_cast<qsizetype>(kTelemMagicSize), out);
    }
    return out;
}

}  // namespace tarvex::test
