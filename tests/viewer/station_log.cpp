/*
 * Makes telemetry logs whose records carry exact, chosen times. A list of steps is replayed
 * through TelemetryLog in a forked child; the parent then reads the file left behind, works out
 * from the format's sizes where each record starts, and overwrites its time. The step builders
 * only fill in a LogStep, so nothing is written until writeStationLog runs. installLog stands
 * apart and puts finished bytes into a telem_logs folder.
 */
#include "tests/viewer/station_log.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include "station/base/app_dir.h"
#include "station/telemetry/telem_log.h"

namespace tarvex::viewer_test {
namespace {

// The bytes the writer appends for the step: the format fixes them.
qsizetype recordSize(const LogStep& s) {
    switch (s.call) {
    case LogStep::Call::Channels: return kTelemChannelsSize;
    case LogStep::Call::Ping: return kTelemPingSize;
    case LogStep::Call::Board: return kTelemBoardSize;
    case LogStep::Call::Event:
        // Only CONN stores its text, after one length byte, so the text is capped at 255 bytes.
        // The count is of UTF-8 bytes, not characters: 200 two-byte letters make 400 bytes and are
        // counted as 255.
        if (s.kind == QLatin1String("CONN")) return kTelemEventSize + 1 + std::min<qsizetype>(s.text.toUtf8().size(), 255);
        return kTelemEventSize;
    }
    return 0;
}

void call(const LogStep& s) {
    switch (s.call) {
    case LogStep::Call::Channels: TelemetryLog::channels(s.channels); break;
    case LogStep::Call::Ping: TelemetryLog::ping(s.first); break;
    case LogStep::Call::Board: TelemetryLog::board(s.first, s.second); break;
    case LogStep::Call::Event: TelemetryLog::event(s.kind, s.text); break;
    }
}

LogStep step(LogStep::Call call, quint32 time) {
    LogStep s;
    s.call = call;
    s.time = time;
    return s;
}

}  // namespace

LogStep channelsAt(quint32 time, const std::array<qint16, 16>& values) {
    LogStep s = step(LogStep::Call::Channels, time);
    s.channels = values;
    return s;
}

LogStep pingAt(quint32 time, int ms) {
    LogStep s = step(LogStep::Call::Ping, time);
    s.first = ms;
    return s;
}

LogStep boardAt(quint32 time, int cpu, int temp) {
    LogStep s = step(LogStep::Call::Board, time);
    s.first = cpu;
    s.second = temp;
    return s;
}

LogStep eventAt(quint32 time, const QString& kind, const QString& text) {
    LogStep s = step(LogStep::Call::Event, time);
    s.kind = kind;
    s.text = text;
    return s;
}

void putLe32(QByteArray& bytes, qsizetype offset, quint32 value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

bool writeStationLog(const std::vector<LogStep>& steps, StationLog& log, QString& error) {
    QTemporaryDir appDir;
    if (!appDir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setApplicationDir(appDir.path());
        for (const LogStep& s : steps) call(s);
        // _exit runs no destructors, so the child does not delete the temporary folder that the
        // parent has yet to read. It flushes no stdio buffers either; the size check below shows
        // whether the records reached the file.
        _exit(0);
    }
    int status = 0;
    // The test for a failed fork comes first: waitpid with -1 would wait for any child of the test
    // process.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = QStringLiteral("the writer's process failed");
        return false;
    }
    const QDir folder(appDir.path() + QStringLiteral("/telem_logs"));
    const QStringList files = folder.entryList({QStringLiteral("*.tlog")}, QDir::Files);
    if (files.size() != 1) {
        error = QStringLiteral("the writer left %1 files").arg(files.size());
        return false;
    }
    QFile file(folder.filePath(files[0]));
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    log.bytes = file.readAll();
    log.offsets.clear();
    qsizetype at = static_cast<qsizetype>(kTelemMagicSize);
    for (const LogStep& s : steps) {
        log.offsets.push_back(at);
        at += recordSize(s);
    }
    // The offsets are sums of expected sizes, so they hold only if the total matches. On a
    // mismatch `log` is already filled but unstamped; use it only after true.
    if (log.bytes.size() != at || !log.bytes.startsWith(kTelemMagic)) {
        error = QStringLiteral("the writer wrote %1 bytes, the steps make %2").arg(log.bytes.size()).arg(at);
        return false;
    }
    // The time follows the record's one type byte, hence the + 1.
    for (std::size_t i = 0; i < steps.size(); ++i) putLe32(log.bytes, log.offsets[i] + 1, steps[i].time);
    return true;
}

QString installLog(const QString& appDir, const QString& name, const QByteArray& bytes) {
    const QString folder = appDir + QStringLiteral("/telem_logs");
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return QString();
    return QFileInfo(file).absoluteFilePath();
}

}  // namespace tarvex::viewer_test
