// Telemetry logs written by the station's own writer (TelemetryLog), for the
// viewer's tests and benchmark. The writer stamps each record with the
// clock's time of day and keeps one file per process, so a log is written in
// a child process of its own and each record is then stamped with the time
// its step asks for.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <vector>

namespace tarvex::viewer_test {

// One writer call and the time (ms since local midnight) its record carries.
struct LogStep {
    enum class Call { Channels, Ping, Board, Event };
    Call call = Call::Event;
    quint32 time = 0;
    std::array<qint16, 16> channels{};
    int first = 0;   // ping: ms; board: CPU load
    int second = 0;  // board: temperature
    QString kind;    // event
    QString text;    // event
};

LogStep channelsAt(quint32 time, const std::array<qint16, 16>& values);
LogStep pingAt(quint32 time, int ms);
LogStep boardAt(quint32 time, int cpu, int temp);
LogStep eventAt(quint32 time, const QString& kind, const QString& text = QString());

struct StationLog {
    QByteArray bytes;                 // the whole file
    std::vector<qsizetype> offsets;   // where each step's record begins
};

// Writes the steps through TelemetryLog and stamps their times. False with
// the reason when the writer's file is not what the steps make.
bool writeStationLog(const std::vector<LogStep>& steps, StationLog& log, QString& error);

// Writes `bytes` as `appDir`/telem_logs/`name`; returns the file's path.
QString installLog(const QString& appDir, const QString& name, const QByteArray& bytes);

// The bytes with the little-endian 32-bit value at `offset` replaced.
void putLe32(QByteArray& bytes, qsizetype offset, quint32 value);

}  // namespace tarvex::viewer_test
