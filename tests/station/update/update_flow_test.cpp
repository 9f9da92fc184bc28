// The whole self-update on real processes: a dummy station in a dummy
// installation folder checks the local HTTPS server, downloads an archive
// signed with scripts/sign-update.sh, starts the real installer and quits;
// the installer waits for it, installs (or refuses, or rolls back) and
// starts it again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <string>
#include <vector>

#include "tests/common/free_port.h"
#include "tests/station/app/installer/zip_writer.h"
#include "tests/station/update/update_server.h"

namespace {

using update_test::ZipEntry;

constexpr int kWaitMs = 120000;

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

bool installProgram(const QString& from, const QString& to) {
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The files of a folder served at the path + "/" + their names.
void serveFiles(update_test::UpdateServer& server, const std::string& path, const QString& folder,
                const QStringList& names) {
    for (const QString& name : names) {
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        server.serve(path + "/" + name.toStdString(), file.readAll().toStdString());
    }
}

// An installation to update: the installer and the dummy station.
bool makeInstallation(const QString& folder) {
    return QDir().mkpath(folder) &&
           installProgram(QStringLiteral(TARVEX_INSTALLER_PATH), folder + QStringLiteral("/tarvex-update")) &&
           installProgram(QStringLiteral(TARVEX_DUMMY_STATION_PATH), folder + QStringLiteral("/station"));
}

// Starts the dummy station of the installation folder for an update from
// the manifest's address, trusting the CA file and the signing key (and
// taking `installed` for its own version when given), and waits until it
// has handed over to the installer and ended.
void runUpdateFrom(const QString& folder, const QString& downloads, const QString& manifestUrl, const QString& ca,
                   const QByteArray& signingKey, const QString& installed = QString()) {
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVEX_UPDATE_URL"), manifestUrl);
    env.insert(QStringLiteral("TMPDIR"), downloads);
    // The leak checker's exclusions for the station copy and the
    // installer it starts.
    env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" TARVEX_LSAN_SUPPRESSIONS));
    station.setProcessEnvironment(env);
    station.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments = {QStringLiteral("--update"), ca, QString::fromLatin1(signingKey.toHex())};
    if (!installed.isEmpty()) arguments << installed;
    station.start(folder + QStringLiteral("/station"), arguments);
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.state() == QProcess::NotRunning; }, kWaitMs));
    ASSERT_EQ(station.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(station.exitCode(), 0);
    EXPECT_TRUE(readText(folder + QStringLiteral("/exit_trace.log"))
                    .contains(QStringLiteral("exit: запущена установка обновления")));
}

struct FlowCase {
    const char* name;
    std::vector<ZipEntry> entries;
    bool installed;
    std::vector<QString> logged;  // messages after "installing update", by their start
};

TEST(UpdateFlow, UpdatesAndRestartsTheStation) {
    const ZipEntry newVersion{"version.txt", ZipEntry::File, "new"};
    const ZipEntry newData{"data/a.txt", ZipEntry::File, "new a"};
    const std::vector<FlowCase> cases = {
        {"update", {newVersion, newData, {"added/b.txt", ZipEntry::File, "b"}}, true,
         {QStringLiteral("installed ok")}},
        {"failing copy", {newVersion, newData, {"zz_conflict", ZipEntry::File, "x"}}, false,
         {QStringLiteral("FAILED: cannot replace folder"),
          QStringLiteral("rolled back, the previous version is restored (2 files put back)")}},
        {"escaping entry", {newVersion, {"../outside.txt", ZipEntry::File, "x"}}, false,
         {QStringLiteral("FAILED: path leaves the installation folder: ../outside.txt")}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QString folder = work.filePath(QStringLiteral("install"));
        const QString downloads = work.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(downloads));
        ASSERT_TRUE(makeInstallation(folder));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/version.txt"), "old"));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/data/a.txt"), "old a"));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/zz_conflict")));

        // The release: a zip and the manifest offering it, both signed by
        // the signing script with a key made for this test.
        update_test::Signer signer;
        const QString key = work.filePath(QStringLiteral("release-key.pem"));
        ASSERT_TRUE(signer.writePrivateKey(key.toStdString()));
        const QString zip = work.filePath(QStringLiteral("release.zip"));
        ASSERT_TRUE(update_test::writeZip(zip.toStdString(), c.entries));
        update_test::UpdateServer server;
        QProcess sign;
        sign.start(QStringLiteral("bash"), {QStringLiteral(TARVEX_SIGN_SCRIPT), key, zip, QStringLiteral("26.1207.0"),
                                            server.url("/release.zip")});
        ASSERT_TRUE(sign.waitForFinished(kWaitMs));
        ASSERT_EQ(sign.exitCode(), 0) << sign.readAllStandardError().toStdString();
        serveFiles(server, "", work.path(), {"release.zip", "release.zip.sig", "velto.json", "velto.json.sig"});
        EXPECT_TRUE(readText(work.filePath(QStringLiteral("velto.json")))
                        .contains(QStringLiteral(R"("sha256": ")")));
        const QString ca = work.filePath(QStringLiteral("ca.pem"));
        ASSERT_TRUE(writeText(ca, update_test::trustedCaPem()));

        runUpdateFrom(folder, downloads, server.url("/velto.json"), ca, signer.publicKey());
        if (HasFatalFailure()) return;

        // Started again by the installer, from its folder, with the new
        // files or, after a failure, with the old ones whole.
        const QString marker = folder + QStringLiteral("/restarted.txt");
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, kWaitMs));
        EXPECT_EQ(readText(marker), QDir(folder).canonicalPath() + QStringLiteral("\n") +
                                        (c.installed ? QStringLiteral("new") : QStringLiteral("old")));
        EXPECT_EQ(readText(folder + QStringLiteral("/data/a.txt")),
                  c.installed ? QStringLiteral("new a") : QStringLiteral("old a"));
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/added/b.txt")), c.installed);
        EXPECT_FALSE(QFile::exists(work.filePath(QStringLiteral("outside.txt"))));
        EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/_update_tmp")));
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/update_failed.txt")), !c.installed);

        const QStringList lines = readText(folder + QStringLiteral("/update_install.log"))
                                      .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1 + static_cast<qsizetype>(c.logged.size())) << lines.join('|').toStdString();
        EXPECT_EQ(lines[0].mid(20), QStringLiteral("installing update"));
        for (std::size_t i = 0; i < c.logged.size(); ++i)
            EXPECT_TRUE(lines[i + 1].mid(20).startsWith(c.logged[i])) << lines[i + 1].toStdString();

        // A good install takes the archive and its private folder away; a
        // failed one leaves the archive for the operator.
        const QStringList left = QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_EQ(left.size(), c.installed ? 0 : 1) << left.join(' ').toStdString();
    }
}

// A release as scripts/release.sh makes it, from this build's programs,
// installed by the whole update over an older installation; the station
// then starts from the installed folder and ends on SIGTERM: the folder
// holds the programs alone, and all that the station loads.
TEST(UpdateFlow, InstallsTheReleaseScriptsArchive) {
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("install"));
    const QString downloads = work.filePath(QStringLiteral("tmp"));
    const QString out = work.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(downloads));
    ASSERT_TRUE(makeInstallation(folder));

    update_test::Signer signer;
    const QString key = work.filePath(QStringLiteral("release-key.pem"));
    ASSERT_TRUE(signer.writePrivateKey(key.toStdString()));
    update_test::UpdateServer server;
    QProcess release;
    release.setProcessChannelMode(QProcess::MergedChannels);
    release.start(QStringLiteral("bash"), {QStringLiteral(TARVEX_RELEASE_SCRIPT), QStringLiteral("--no-build"),
                                           QStringLiteral("--build-dir"), QStringLiteral(TARVEX_BUILD_DIR), key,
                                           server.url("/store"), out});
    ASSERT_TRUE(release.waitForFinished(kWaitMs));
    const QString said = QString::fromUtf8(release.readAll());
    ASSERT_EQ(release.exitCode(), 0) << said.toStdString();

    const QStringList programs = {QStringLiteral("Tarvex.Velto"),   QStringLiteral("TarvexTelem"),
                                  QStringLiteral("liborvixtun.so"), QStringLiteral("netsh"),
                                  QStringLiteral("orvssh"),         QStringLiteral("route"),
                                  QStringLiteral("schtasks"),       QStringLiteral("tarvex-store-key"),
                                  QStringLiteral("tarvex-update")};
    const QStringList made = QDir(out).entryList(QStringList{QStringLiteral("Tarvex.Velto-*.zip")}, QDir::Files);
    ASSERT_EQ(made.size(), 1) << said.toStdString();
    const QString zip = made.first();
    const QString version = zip.mid(13, zip.size() - 13 - 4);
    EXPECT_EQ(QDir(out + QStringLiteral("/Tarvex.Velto-") + version)
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              programs);
    serveFiles(server, "/store", out, {zip, zip + QStringLiteral(".sig"), QStringLiteral("velto.json"),
                             QStringLiteral("velto.json.sig")});
    const QString ca = work.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(writeText(ca, update_test::trustedCaPem()));

    runUpdateFrom(folder, downloads, server.url("/store/velto.json"), ca, signer.publicKey(),
                  QStringLiteral("1.0"));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(folder + QStringLiteral("/restarted.txt")); }, kWaitMs));
    EXPECT_TRUE(readText(folder + QStringLiteral("/update_install.log")).contains(QStringLiteral("installed ok")));
    for (const QString& program : programs) {
        const QFileInfo installed(folder + QLatin1Char('/') + program);
        EXPECT_TRUE(installed.isFile()) << program.toStdString();
        EXPECT_EQ(installed.size(), QFileInfo(out + QStringLiteral("/Tarvex.Velto-") + version + QLatin1Char('/') +
                                              program)
                                        .size())
            << program.toStdString();
    }

    // The installed station on its own: its state and settings in the
    // case's folder (no key: it asks for one), a single-instance name and
    // ports of its own.
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TARVEX_TEST_INSTANCE"), QStringLiteral("-release-%1").arg(QCoreApplication::applicationPid()));
    env.insert(QStringLiteral("TARVEX_TEST_LOCAL_PORTS"),
               QStringLiteral("%1,%2,%3,%4")
                   .arg(orvix::testing::freeLoopbackPort(SOCK_DGRAM))
                   .arg(orvix::testing::freeLoopbackPort(SOCK_DGRAM))
                   .arg(orvix::testing::freeLoopbackPort(SOCK_STREAM))
                   .arg(orvix::testing::freeLoopbackPort(SOCK_STREAM)));
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               QStringLiteral("suppressions=" TARVEX_LSAN_SUPPRESSIONS ":intercept_tls_get_addr=0"));
    station.setProcessEnvironment(env);
    station.start(folder + QStringLiteral("/Tarvex.Velto"), {});
    QByteArray err;
    const QByteArray started = "Tarvex.Velto version " + version.toLatin1();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            err += station.readAllStandardError();
            return err.contains(started) || station.state() == QProcess::NotRunning;
        },
        kWaitMs));
    ASSERT_TRUE(err.contains(started)) << err.toStdString();
    ::kill(static_cast<pid_t>(station.processId()), SIGTERM);
    ASSERT_TRUE(station.waitForFinished(kWaitMs));
    err += station.readAllStandardError();
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(station.exitCode(), 0) << err.toStdString();
    // Its program folder, the installed one, is trusted.
    EXPECT_FALSE(QString::fromUtf8(err).contains(QStringLiteral("Папка программы"))) << err.toStdString();
}

}  // namespace
