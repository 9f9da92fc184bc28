// The whole self-update on real processes: a dummy station in a dummy
// installation folder checks the local HTTPS server, downloads an archive
// signed with scripts/sign-update.sh, starts the real installer and quits;
// the installer waits for it, installs (or refuses, or rolls back) and
// starts it again.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <vector>

#include "tests/station/app/installer/zip_writer.h"
#include "tests/station/ui/update_server.h"

namespace {

using update_test::ZipEntry;

// The limit for each single wait, in milliseconds. The waits return as soon as their condition
// holds, so its length costs time only when something fails.
constexpr int kWaitMs = 120000;

// A file that is missing or cannot be opened reads as an empty string, so the comparisons below
// fail with a message of their own.
QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Makes the parent folders first, such as "data" for data/a.txt. A failed mkpath() shows up as a
// failed open(), and a short write as a size mismatch.
bool writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// QFile::copy() does not overwrite, so the target must not exist yet; each case therefore starts
// with a fresh folder.
bool installProgram(const QString& from, const QString& to) {
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// One archive and its expected outcome. `installed` selects the expected side of the checks on
// files and leftovers after the run.
struct FlowCase {
    const char* name;
    std::vector<ZipEntry> entries;
    bool installed;
    std::vector<QString> logged;  // messages after "installing update", by their start
};

TEST(UpdateFlow, UpdatesAndRestartsTheStation) {
    const ZipEntry newVersion{"version.txt", ZipEntry::File, "new"};
    const ZipEntry newData{"data/a.txt", ZipEntry::File, "new a"};
    // The order of the entries matters. In "failing copy" the two good files precede zz_conflict,
    // a file whose name is already a folder in the installation, hence "2 files put back". In
    // "escaping entry" a good file also comes first, yet the log is expected to hold the refusal
    // alone, with no rollback line.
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
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(installProgram(QStringLiteral(TARVEX_INSTALLER_PATH), folder + QStringLiteral("/tarvex-update")));
        ASSERT_TRUE(installProgram(QStringLiteral(TARVEX_DUMMY_STATION_PATH), folder + QStringLiteral("/station")));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/version.txt"), "old"));
        ASSERT_TRUE(writeText(folder + QStringLiteral("/data/a.txt"), "old a"));
        // Present in all cases, but only the "failing copy" archive has an entry of this name.
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/zz_conflict")));

        // The release: a zip and the manifest offering it, both signed by
        // the signing script with a key made for this test.
        update_test::Signer signer;
        const QString key = work.filePath(QStringLiteral("release-key.pem"));
        // Both ends use one key pair: the script signs with the private half from this file, and
        // the station is given the public half as hex on its command line.
        ASSERT_TRUE(signer.writePrivateKey(key.toStdString()));
        const QString zip = work.filePath(QStringLiteral("release.zip"));
        ASSERT_TRUE(update_test::writeZip(zip.toStdString(), c.entries));
        update_test::UpdateServer server;
        QProcess sign;
        // The server has to exist by now, because the archive's address on it is one of the
        // script's arguments.
        sign.start(QStringLiteral("bash"), {QStringLiteral(TARVEX_SIGN_SCRIPT), key, zip, QStringLiteral("26.1207.0"),
                                            server.url("/release.zip")});
        ASSERT_TRUE(sign.waitForFinished(kWaitMs));
        ASSERT_EQ(sign.exitCode(), 0) << sign.readAllStandardError().toStdString();
        // The script is expected to leave the manifest and both signatures beside the zip. They
        // are served under the same names, so /release.zip matches the address given above.
        for (const char* name : {"release.zip", "release.zip.sig", "velto.json", "velto.json.sig"}) {
            QFile file(work.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
            server.serve(std::string("/") + name, file.readAll().toStdString());
        }
        EXPECT_TRUE(readText(work.filePath(QStringLiteral("velto.json")))
                        .contains(QStringLiteral(R"("sha256": ")")));
        const QString ca = work.filePath(QStringLiteral("ca.pem"));
        ASSERT_TRUE(writeText(ca, update_test::trustedCaPem()));

        QProcess station;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVEX_UPDATE_URL"), server.url("/velto.json"));
        // Sends the station's temporary files to a folder of this case, so that what is left of
        // the download can be counted at the end.
        env.insert(QStringLiteral("TMPDIR"), downloads);
        // The leak checker's exclusions for the station copy and the
        // installer it starts.
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=" TARVEX_LSAN_SUPPRESSIONS));
        station.setProcessEnvironment(env);
        station.setProcessChannelMode(QProcess::ForwardedChannels);
        station.start(folder + QStringLiteral("/station"),
                      {QStringLiteral("--update"), ca, QString::fromLatin1(signer.publicKey().toHex())});
        // qWaitFor() keeps this process's event loop running during the wait, which
        // waitForFinished() would not do.
        ASSERT_TRUE(QTest::qWaitFor([&] { return station.state() == QProcess::NotRunning; }, kWaitMs));
        EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(station.exitCode(), 0);
        EXPECT_TRUE(readText(folder + QStringLiteral("/exit_trace.log"))
                        .contains(QStringLiteral("exit: запущена установка обновления")));

        // Started again by the installer, from its folder, with the new
        // files or, after a failure, with the old ones whole.
        const QString marker = folder + QStringLiteral("/restarted.txt");
        // The restarted station is the installer's child and not this test's, so there is no
        // QProcess to wait for; the file it writes is the sign that it ran.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, kWaitMs));
        // The marker holds the working directory, a newline and the text of version.txt. The
        // expected path is canonical because a process sees its working directory with symbolic
        // links resolved.
        EXPECT_EQ(readText(marker), QDir(folder).canonicalPath() + QStringLiteral("\n") +
                                        (c.installed ? QStringLiteral("new") : QStringLiteral("old")));
        EXPECT_EQ(readText(folder + QStringLiteral("/data/a.txt")),
                  c.installed ? QStringLiteral("new a") : QStringLiteral("old a"));
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/added/b.txt")), c.installed);
        // "../outside.txt" taken from the installation folder would land here, one level up.
        EXPECT_FALSE(QFile::exists(work.filePath(QStringLiteral("outside.txt"))));
        EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/_update_tmp")));
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/update_failed.txt")), !c.installed);

        // Each log line ends with CR LF, so the split leaves an empty part at the end, which is
        // skipped.
        const QStringList lines = readText(folder + QStringLiteral("/update_install.log"))
                                      .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // An ASSERT, because the loop below indexes the lines by the expected messages: "failing
        // copy" needs 1 + 2 = 3 lines.
        ASSERT_EQ(lines.size(), 1 + static_cast<qsizetype>(c.logged.size())) << lines.join('|').toStdString();
        // Skips the 20 characters in front of the message, which are not compared.
        EXPECT_EQ(lines[0].mid(20), QStringLiteral("installing update"));
        for (std::size_t i = 0; i < c.logged.size(); ++i)
            EXPECT_TRUE(lines[i + 1].mid(20).startsWith(c.logged[i])) << lines[i + 1].toStdString();

        // A good install takes the archive and its private folder away; a
        // failed one leaves the archive for the operator.
        const QStringList left = QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_EQ(left.size(), c.installed ? 0 : 1) << left.join(' ').toStdString();
    }
}

}  // namespace
