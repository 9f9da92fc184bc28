#include "station/telemetry/telem_log.h"

#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTime>

#include <algorithm>

#include "station/base/app_dir.h"
#include "station/base/log_categories.h"
#include "station/base/log_file.h"

namespace {

constexpr int kMaxConnText = 255;

QMutex g_mutex;
QFile g_file;
QString g_dirPath;
QString g_runFile;
bool g_opened = false;
bool g_warned = false;

void appendLe16(QByteArray& out, quint16 v) {
    out.append(static_cast<char>(v & 0xff));
    out.append(static_cast<char>(v >> 8));
}

void appendLe32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The records are lost until a file takes them again; said once per
// outage, not every 200 ms.
void warnOnce(const QString& path, const QString& reason) {
    if (g_warned) return;
    qCWarning(lcMain).noquote() << "телеметрический журнал не пишется:" << path << "-" << reason;
    g_warned = true;
}

// Opens the run's file when none is open; a file that already has content
// (two runs within one second) is appended to without a second magic. The
// folder and the file are the station's own and private: nothing is
// written through a link that someone else left in the program folder.
void openIfNeeded() {
    if (g_opened && g_file.isOpen()) return;
    if (g_dirPath.isEmpty()) g_dirPath = applicationDir() + QStringLiteral("/telem_logs");
    // Missing levels above it are made as before; the folder itself is
    // private.
    QDir().mkpath(QFileInfo(g_dirPath).absolutePath());
    QString reason;
    if (!ensurePrivateFolder(g_dirPath, &reason)) {
        warnOnce(g_dirPath, reason);
        return;
    }
    // After a failed write the run goes on in the file it had, instead of
    // leaving an empty file behind for every retry.
    const QString name = !g_runFile.isEmpty()
                             ? g_runFile
                             : g_dirPath + QStringLiteral("/telem_") +
                                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
                                   QStringLiteral(".tlog");
    const int fd = openPrivateFile(name, &reason);
    // Unbuffered, so that a failed write is seen at once and nothing of it
    // is left over to be written later.
    if (fd < 0 || !g_file.open(fd, QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) {
            reason = g_file.errorString();
            ::close(fd);
        }
        warnOnce(name, reason);
        return;
    }
    g_runFile = name;
    g_opened = true;
}

// Appends the bytes whole or not at all: on a failure (a full disk) the
// file is cut back to its last whole record and closed, so that the file
// stays readable and the next record opens a file again.
bool appendWhole(const QByteArray& bytes) {
    const qint64 before = g_file.size();
    if (g_file.write(bytes) == bytes.size()) return true;
    warnOnce(g_runFile, g_file.errorString());
    g_file.resize(before);
    g_file.close();
    return false;
}

void writeRecord(TelemRecordType type, const QByteArray& payload) {
    QMutexLocker lock(&g_mutex);
    openIfNeeded();
    if (!g_file.isOpen()) return;
    const QTime now = QTime::currentTime();
    const quint32 ms = now.isValid() ? static_cast<quint32>(now.msecsSinceStartOfDay()) : 0;
    QByteArray record;
    record.reserve(static_cast<qsizetype>(kTelemRecordHead) + payload.size());
    record.append(static_cast<char>(type));
    appendLe32(record, ms);
    record.append(payload);
    // A file that is still empty (new, or cut back after a failure) gets
    // the magic first.
    if (g_file.size() == 0 && !appendWhole(QByteArray(kTelemMagic, kTelemMagicSize))) return;
    if (appendWhole(record)) g_warned = false;
}

quint8 eventCode(const QString& kind, const QString& text) {
    TelemEventCode code = TelemEventCode::SessionStart;
    if (kind == QLatin1String("JOY")) {
        code = text.startsWith(QLatin1String("connected")) ? TelemEventCode::JoyConnected
                                                          : TelemEventCode::JoyDisconnected;
    } else if (kind == QLatin1String("LINK")) {
        code = text == QLatin1String("up") ? TelemEventCode::LinkUp : TelemEventCode::LinkDown;
    }
    return static_cast<quint8>(code);
}

}  // namespace

namespace TelemetryLog {

void channels(const std::array<qint16, 16>& values) {
    QByteArray payload;
    payload.reserve(32);
    for (qint16 v : values) appendLe16(payload, static_cast<quint16>(v));
    writeRecord(TelemRecordType::Channels, payload);
}

void ping(int ms) {
    QByteArray payload;
    appendLe16(payload, static_cast<quint16>(std::clamp(ms, 0, 65535)));
    writeRecord(TelemRecordType::Ping, payload);
}

void board(int cpu, int temp) {
    QByteArray payload;
    payload.append(static_cast<char>(std::clamp(cpu, 0, 100)));
    payload.append(static_cast<char>(std::clamp(temp, 0, 255)));
    writeRecord(TelemRecordType::Board, payload);
}

void event(const QString& kind, const QString& text) {
    QByteArray payload;
    if (kind == QLatin1String("CONN")) {
        // Cut by bytes, as the format counts them: a character may be split.
        const QByteArray bytes = text.toUtf8().left(kMaxConnText);
        payload.append(static_cast<char>(TelemEventCode::DeviceConnected));
        payload.append(static_cast<char>(bytes.size()));
        payload.append(bytes);
    } else {
        payload.append(static_cast<char>(eventCode(kind, text)));
    }
    writeRecord(TelemRecordType::Event, payload);
}

}  // namespace TelemetryLog
