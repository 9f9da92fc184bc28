// The telemetry log's files byte for byte against the format: the name,
// the magic, every record type with its clamping and event codes, a file
// that already exists, records lost while no file opens, and records from
// several threads. The writer keeps one file per process, so each case
// writes in a forked child of its own and the parent reads what it left.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "station/base/app_dir.h"
#include "station/telemetry/telem_log.h"
#include "tests/station/base/planted_link.h"
#include "tests/station/telemetry/telem_records.h"

namespace tarvex::test {
namespace {

using Record = TelemRecord;

// Runs the writer in a child process with the program folder given.
void inChild(const QString& appDir, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        setApplicationDir(appDir);
        body();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray bytesOf(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

class TelemLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The bytes of the one log file the run wrote; false unless there is
    // exactly one.
    bool onlyFile(QByteArray& bytes) const {
        const QStringList files = telemLogFiles(dir.path());
        if (files.size() != 1) return false;
        bytes = readAll(dir.path() + "/telem_logs/" + files[0]);
        return true;
    }
    QTemporaryDir dir;
};

TEST_F(TelemLog, FirstRecordCreatesTheRunsFileWithItsMagic) {
    const QDateTime before = QDateTime::currentDateTime();
    const int beforeMs = QTime::currentTime().msecsSinceStartOfDay();
    inChild(dir.path(), [] { TelemetryLog::event("SESSION", "start"); });
    const int afterMs = QTime::currentTime().msecsSinceStartOfDay();
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList files = telemLogFiles(dir.path());
    ASSERT_EQ(files.size(), 1);
    const QRegularExpression name(R"(^telem_(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)\.tlog$)");
    const auto m = name.match(files[0]);
    ASSERT_TRUE(m.hasMatch()) << files[0].toStdString();
    const QDateTime opened = QDateTime::fromString(m.captured(1), "yyyy-MM-dd_HH-mm-ss");
    EXPECT_GE(opened, before.addMSecs(-before.time().msec()));
    EXPECT_LE(opened, after);

    const QByteArray bytes = readAll(dir.path() + "/telem_logs/" + files[0]);
    ASSERT_EQ(bytes.size(), 8 + 6);
    EXPECT_EQ(bytes.left(8), QByteArray("TXLOG001"));
    EXPECT_EQ(static_cast<quint8>(bytes[8]), 3);
    if (afterMs >= beforeMs) {  // not across midnight
        EXPECT_GE(telemLe32(bytes, 9), static_cast<quint32>(beforeMs));
        EXPECT_LE(telemLe32(bytes, 9), static_cast<quint32>(afterMs));
    }
    EXPECT_EQ(static_cast<quint8>(bytes[13]), 5);
}

TEST_F(TelemLog, RecordsFieldByField) {
    const std::array<qint16, 16> channels = {-32767, -1, 0, 1, 32767, 256, -256, 1000,
                                             -1000,  2,  3, 4, 5,     6,   7,    -32767};
    QByteArray channelBytes;
    for (qint16 v : channels) channelBytes.append(bytesOf({v & 0xff, (v >> 8) & 0xff}));
    const QString longAscii(300, 'a');
    const QString cyrillic(200, QChar(0x0431));  // "б": two bytes each in UTF-8
    const struct {
        std::function<void()> write;
        quint8 type;
        QByteArray payload;
    } cases[] = {
        {[&] { TelemetryLog::channels(channels); }, 1, channelBytes},
        {[] { TelemetryLog::ping(1234); }, 2, bytesOf({0xd2, 0x04})},
        {[] { TelemetryLog::ping(0); }, 2, bytesOf({0, 0})},
        {[] { TelemetryLog::ping(-5); }, 2, bytesOf({0, 0})},
        {[] { TelemetryLog::ping(65535); }, 2, bytesOf({0xff, 0xff})},
        {[] { TelemetryLog::ping(70000); }, 2, bytesOf({0xff, 0xff})},
        {[] { TelemetryLog::board(150, -3); }, 4, bytesOf({100, 0})},
        {[] { TelemetryLog::board(50, 300); }, 4, bytesOf({50, 255})},
        {[] { TelemetryLog::board(0, 255); }, 4, bytesOf({0, 255})},
        {[] { TelemetryLog::board(-1, 41); }, 4, bytesOf({0, 41})},
        {[] { TelemetryLog::event("JOY", "connected: Thrustmaster"); }, 3, bytesOf({1})},
        {[] { TelemetryLog::event("JOY", "Connected"); }, 3, bytesOf({2})},
        {[] { TelemetryLog::event("JOY", "lost"); }, 3, bytesOf({2})},
        {[] { TelemetryLog::event("LINK", "up"); }, 3, bytesOf({3})},
        {[] { TelemetryLog::event("LINK", "UP"); }, 3, bytesOf({4})},
        {[] { TelemetryLog::event("LINK", "up "); }, 3, bytesOf({4})},
        {[] { TelemetryLog::event("SESSION", "start"); }, 3, bytesOf({5})},
        {[] { TelemetryLog::event("conn", "127.0.0.1"); }, 3, bytesOf({5})},
        {[] { TelemetryLog::event("", ""); }, 3, bytesOf({5})},
        {[] { TelemetryLog::event("CONN", "127.0.0.1"); }, 3, bytesOf({6, 9}) + "127.0.0.1"},
        {[] { TelemetryLog::event("CONN", ""); }, 3, bytesOf({6, 0})},
        {[&] { TelemetryLog::event("CONN", longAscii); }, 3, bytesOf({6, 255}) + QByteArray(255, 'a')},
        // Cut by bytes: the last character is split.
        {[&] { TelemetryLog::event("CONN", cyrillic); }, 3, bytesOf({6, 255}) + cyrillic.toUtf8().left(255)},
    };
    const int beforeMs = QTime::currentTime().msecsSinceStartOfDay();
    inChild(dir.path(), [&] {
        for (const auto& c : cases) c.write();
    });
    const int afterMs = QTime::currentTime().msecsSinceStartOfDay();

    QByteArray bytes;
    ASSERT_TRUE(onlyFile(bytes));
    ASSERT_EQ(bytes.left(8), QByteArray("TXLOG001"));
    std::vector<Record> records;
    ASSERT_TRUE(parseTelemRecords(bytes, 8, records));
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].type, cases[i].type);
        EXPECT_EQ(records[i].payload.toHex().toStdString(), cases[i].payload.toHex().toStdString());
        if (afterMs >= beforeMs) {
            EXPECT_GE(records[i].timeMs, static_cast<quint32>(beforeMs));
            EXPECT_LE(records[i].timeMs, static_cast<quint32>(afterMs));
            if (i > 0) {
                EXPECT_GE(records[i].timeMs, records[i - 1].timeMs);
            }
        }
    }
}

// Two runs opened within one second share the name: the second appends to
// the first's file without a second magic.
TEST_F(TelemLog, FileWithContentIsAppendedToWithoutMagic) {
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/telem_logs"));
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = -1; s <= 120; ++s) {
        QFile f(dir.path() + "/telem_logs/telem_" + now.addSecs(s).toString("yyyy-MM-dd_HH-mm-ss") + ".tlog");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier run");
    }
    inChild(dir.path(), [] { TelemetryLog::ping(7); });
    int appended = 0;
    for (const QString& name : telemLogFiles(dir.path())) {
        const QByteArray bytes = readAll(dir.path() + "/telem_logs/" + name);
        if (bytes == "earlier run") continue;
        ++appended;
        ASSERT_EQ(bytes.size(), 11 + 7);
        EXPECT_TRUE(bytes.startsWith("earlier run"));
        std::vector<Record> records;
        ASSERT_TRUE(parseTelemRecords(bytes, 11, records));
        EXPECT_EQ(records[0].payload, bytesOf({7, 0}));
    }
    EXPECT_EQ(appended, 1);
}

// While no file opens the records are lost; the next record tries again.
TEST_F(TelemLog, RecordsLostWhileNoFileOpensAndTheNextOneRetries) {
    const QString blocker = dir.path() + "/telem_logs";
    {
        QFile f(blocker);  // a file where the folder should be
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    inChild(dir.path(), [&] {
        TelemetryLog::ping(1);
        TelemetryLog::board(10, 20);
        QFile::remove(blocker);
        TelemetryLog::ping(2);
    });
    QByteArray bytes;
    ASSERT_TRUE(onlyFile(bytes));
    EXPECT_EQ(bytes.left(8), QByteArray("TXLOG001"));
    std::vector<Record> records;
    ASSERT_TRUE(parseTelemRecords(bytes, 8, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 2);
    EXPECT_EQ(records[0].payload, bytesOf({2, 0}));
}

TEST_F(TelemLog, RecordsFromSeveralThreadsNeverInterleave) {
    constexpr int kEach = 300;
    inChild(dir.path(), [] {
        std::vector<std::thread> threads;
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) TelemetryLog::channels({});
        });
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) TelemetryLog::ping(i);
        });
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) TelemetryLog::event("CONN", QString(i % 256, 'h'));
        });
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) TelemetryLog::board(i % 101, 40);
        });
        for (auto& t : threads) t.join();
    });
    QByteArray bytes;
    ASSERT_TRUE(onlyFile(bytes));
    std::vector<Record> records;
    ASSERT_TRUE(parseTelemRecords(bytes, 8, records));
    int counts[5] = {};
    int nextPing = 0;
    for (const Record& r : records) {
        ++counts[r.type];
        if (r.type == 2) {
            EXPECT_EQ(static_cast<quint8>(r.payload[0]) | (static_cast<quint8>(r.payload[1]) << 8), nextPing);
            ++nextPing;
        }
    }
    for (int type = 1; type <= 4; ++type) EXPECT_EQ(counts[type], kEach) << type;
}

// The folder and the file are private to the station's user; a folder
// that an older version left readable to others is made private.
TEST_F(TelemLog, FolderAndFileArePrivate) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older folder" : "new folder");
        QTemporaryDir app;
        ASSERT_TRUE(app.isValid());
        if (older) {
            ASSERT_TRUE(QDir().mkdir(app.path() + "/telem_logs"));
            ASSERT_EQ(::chmod(QFile::encodeName(app.path() + "/telem_logs").constData(), 0755), 0);
        }
        inChild(app.path(), [] { TelemetryLog::event("SESSION", "start"); });
        const QStringList files = telemLogFiles(app.path());
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(modeOf(app.path() + "/telem_logs"), 0700u);
        EXPECT_EQ(modeOf(app.path() + "/telem_logs/" + files[0]), 0600u);
    }
}

// In a program folder that every user may write, "nobody" puts a link at
// telem_logs to a folder only root may enter, or makes telem_logs itself
// with links at the names of the coming minutes to a file only root may
// read. The station's records are lost with a warning; nothing of root's
// changes.
TEST_F(TelemLog, APlantedLinkIsNeverFollowed) {
    for (const bool folderLink : {true, false}) {
        SCOPED_TRACE(folderLink ? "telem_logs a link" : "links at the file names");
        PlantedLinkRig rig;
        ASSERT_TRUE(rig.ok());
        if (folderLink) {
            ASSERT_EQ(rig.plant("telem_logs", rig.secretFolder()), "");
        } else {
            const QDateTime now = QDateTime::currentDateTime();
            for (int s = -5; s < 180; ++s) {
                const QString name = "telem_logs/telem_" + now.addSecs(s).toString("yyyy-MM-dd_HH-mm-ss") + ".tlog";
                ASSERT_EQ(rig.plant(name, rig.secretFile()), "");
            }
        }
        inChild(rig.appDir(), [] {
            TelemetryLog::event("SESSION", "start");
            TelemetryLog::ping(12);
        });
        EXPECT_TRUE(rig.secretsUntouched());
        EXPECT_TRUE(QFileInfo(rig.appDir() + "/telem_logs").isSymLink() == folderLink);
    }
}

}  // namespace
}  // namespace tarvex::test
