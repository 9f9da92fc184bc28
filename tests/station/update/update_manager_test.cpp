// The update manager against a real local HTTPS server: the version rule,
// the manifest answers, the address rule, and the signed download with its
// failures.
#include "station/update/update_manager.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>

#include "station/base/app_dir.h"
#include "tests/station/app/installer/zip_writer.h"
#include "tests/station/update/update_server.h"

namespace {

using update_test::Signer;
using update_test::UpdateServer;

constexpr int kWaitMs = 60000;

struct VersionCase {
    const char* candidate;
    const char* current;
    bool newer;
};

TEST(UpdateVersion, IsNewer) {
    const VersionCase cases[] = {
        {"26.1206.2", "26.1206.1", true},
        {"26.1206.1", "26.1206.1", false},
        {"27", "26.1206.1", true},
        {"26.1206", "26.1206.1", false},
        {"26.1206.1.0", "26.1206.1", false},
        {"26.1206.1.1", "26.1206.1", true},
        {"26.1206.1-beta", "26.1206.0", false},
        {"27a", "26", false},
        {"26.1206.10", "26.1206.9", true},
        {"26..2", "26.0.1", true},
        {"99999999999", "1", false},
        {"", "0", false},
        {"1", "", true},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(UpdateManager::isNewer(QString::fromLatin1(c.candidate), QString::fromLatin1(c.current)),
                  c.newer)
            << c.candidate << " against " << c.current;
    }
}

// The download folder (TMPDIR) and the program folder of one test, both
// temporary; the download folder must be empty again after a failure.
class UpdateEnv {
public:
    UpdateEnv() : oldTmp_(qgetenv("TMPDIR")) {
        qputenv("TMPDIR", temp_.path().toLocal8Bit());
        setApplicationDir(app_.path());
    }
    ~UpdateEnv() {
        if (oldTmp_.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", oldTmp_);
        qunsetenv("TARVEX_UPDATE_URL");
        setApplicationDir(QString());
    }
    QString tempPath() const { return temp_.path(); }
    QStringList leftovers() const {
        return QDir(temp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private:
    QByteArray oldTmp_;
    QTemporaryDir temp_;
    QTemporaryDir app_;
};

// Every answer the manager can give, recorded.
struct Answers {
    explicit Answers(UpdateManager& m)
        : available(&m, &UpdateManager::updateAvailable),
          none(&m, &UpdateManager::noUpdateAvailable),
          checkError(&m, &UpdateManager::checkError),
          progress(&m, &UpdateManager::downloadProgress),
          finished(&m, &UpdateManager::downloadFinished),
          downloadError(&m, &UpdateManager::downloadError),
          installError(&m, &UpdateManager::installError) {}
    int checkAnswers() const { return available.count() + none.count() + checkError.count(); }
    int downloadAnswers() const { return finished.count() + downloadError.count(); }
    QSignalSpy available, none, checkError, progress, finished, downloadError, installError;
};

struct ManifestCase {
    const char* name;
    UpdateServer::Transport transport;
    std::function<void(UpdateServer&, const Signer&)> serve;
    const char* path;      // requested on the server; or
    const char* address;   // a fixed address instead
    enum { Available, NoUpdate, Error } expect;
    const char* first;     // version, current version, or the start of the error
    const char* second;    // the url of an update
};

const char* const kSomeSha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

QString manifest(const char* version, const char* url, const std::string& sha = kSomeSha) {
    return QStringLiteral(R"({"version": "%1", "url": "%2", "sha256": "%3"})")
        .arg(QLatin1String(version), QLatin1String(url), QString::fromStdString(sha));
}

// The body at path and its signature by the key at path + ".sig".
void serveSigned(UpdateServer& s, const Signer& k, const std::string& path, const std::string& body) {
    s.serve(path, body);
    s.serve(path + ".sig", k.sign(body));
}

void serveManifest(UpdateServer& s, const Signer& k, const QString& body) {
    serveSigned(s, k, "/velto.json", body.toStdString());
}

TEST(UpdateCheck, AnswersEveryManifest) {
    using T = UpdateServer::Transport;
    const char* zip = "https://127.0.0.1/r.zip";
    const std::vector<ManifestCase> cases = {
        {"newer", T::Https, [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("26.1206.2", zip)); },
         "/velto.json", nullptr, ManifestCase::Available, "26.1206.2", zip},
        {"same", T::Https, [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("26.1206.1", zip)); },
         "/velto.json", nullptr, ManifestCase::NoUpdate, "26.1206.1", nullptr},
        {"older", T::Https, [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("26.1205.99", zip)); },
         "/velto.json", nullptr, ManifestCase::NoUpdate, "26.1206.1", nullptr},
        {"other keys ignored", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             serveManifest(s, k,
                           QStringLiteral(R"({"notes": 1, "version": "27", "url": "u", "x": [], "sha256": "%1"})")
                               .arg(QLatin1String(kSomeSha)));
         },
         "/velto.json", nullptr, ManifestCase::Available, "27", "u"},
        {"version a number", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             serveManifest(s, k, QStringLiteral(R"({"version": 27, "url": "u", "sha256": "%1"})").arg(QLatin1String(kSomeSha)));
         },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"url missing", T::Https,
         [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, QStringLiteral(R"({"version": "27"})")); },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"version empty", T::Https, [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("", zip)); },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"archive hash missing", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             serveManifest(s, k, QStringLiteral(R"({"version": "27", "url": "u"})"));
         },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"archive hash not 64 hex digits", T::Https,
         [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("27", zip, std::string(kSomeSha) + "0")); },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"not JSON", T::Https, [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, QStringLiteral("version=27")); },
         "/velto.json", nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        {"not an object", T::Https,
         [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, QStringLiteral(R"(["27", "u"])")); }, "/velto.json",
         nullptr, ManifestCase::Error, "Invalid update manifest", nullptr},
        // Whoever serves the manifest offers an old signed archive as "99".
        {"version forged after signing", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             s.serve("/velto.json", manifest("99", zip).toStdString());
             s.serve("/velto.json.sig", k.sign(manifest("26.1205.0", zip).toStdString()));
         },
         "/velto.json", nullptr, ManifestCase::Error, "Update manifest signature is not valid", nullptr},
        {"signed by another key", T::Https,
         [&](UpdateServer& s, const Signer&) { serveManifest(s, Signer(), manifest("99", zip)); }, "/velto.json",
         nullptr, ManifestCase::Error, "Update manifest signature is not valid", nullptr},
        {"signature missing", T::Https,
         [&](UpdateServer& s, const Signer&) { s.serve("/velto.json", manifest("99", zip).toStdString()); },
         "/velto.json", nullptr, ManifestCase::Error, "Update manifest signature cannot be fetched: ", nullptr},
        {"signature empty", T::Https,
         [&](UpdateServer& s, const Signer&) {
             s.serve("/velto.json", manifest("99", zip).toStdString());
             s.serve("/velto.json.sig", "");
         },
         "/velto.json", nullptr, ManifestCase::Error, "Update manifest signature is not valid", nullptr},
        {"signature longer than 64 bytes", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             s.serve("/velto.json", manifest("99", zip).toStdString());
             s.serve("/velto.json.sig", k.sign(manifest("99", zip).toStdString()) + "\n");
         },
         "/velto.json", nullptr, ManifestCase::Error,
         "Подпись манифеста обновлений длиннее 64 байт, загрузка прервана", nullptr},
        {"not found", T::Https, [](UpdateServer&, const Signer&) {}, "/velto.json", nullptr, ManifestCase::Error,
         "Error transferring", nullptr},
        {"redirect kept on HTTPS", T::Https,
         [&](UpdateServer& s, const Signer& k) {
             s.serve("/moved.json", manifest("30", zip).toStdString());
             s.serve("/velto.json.sig", k.sign(manifest("30", zip).toStdString()));
             s.redirect("/velto.json", "/moved.json");
         },
         "/velto.json", nullptr, ManifestCase::Available, "30", zip},
        {"redirect to plain HTTP elsewhere", T::Https,
         [](UpdateServer& s, const Signer&) { s.redirect("/velto.json", "http://update.invalid/velto.json"); },
         "/velto.json", nullptr, ManifestCase::Error,
         "update address is not HTTPS: http://update.invalid/velto.json", nullptr},
        {"plain HTTP on loopback", T::Http,
         [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("26.1206.2", zip)); }, "/velto.json", nullptr,
         ManifestCase::Available, "26.1206.2", zip},
        {"plain HTTP elsewhere", T::Https, [](UpdateServer&, const Signer&) {}, nullptr,
         "http://update.invalid/velto.json", ManifestCase::Error,
         "update address is not HTTPS: http://update.invalid/velto.json", nullptr},
        {"certificate from an unknown CA", T::HttpsUntrusted,
         [&](UpdateServer& s, const Signer& k) { serveManifest(s, k, manifest("27", zip)); }, "/velto.json", nullptr,
         ManifestCase::Error, "SSL handshake failed", nullptr},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateEnv env;
        UpdateServer server(c.transport);
        Signer signer;
        c.serve(server, signer);
        const QString address = c.address != nullptr ? QString::fromLatin1(c.address)
                                                     : server.url(c.path);
        qputenv("TARVEX_UPDATE_URL", address.toUtf8());
        UpdateManager m;
        m.setSigningKeyForTests(signer.publicKey());
        Answers answers(m);
        m.checkForUpdates();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.checkAnswers() > 0; }, kWaitMs));
        EXPECT_EQ(answers.checkAnswers(), 1);
        switch (c.expect) {
        case ManifestCase::Available:
            ASSERT_EQ(answers.available.count(), 1);
            EXPECT_EQ(answers.available[0][0].toString(), QString::fromLatin1(c.first));
            EXPECT_EQ(answers.available[0][1].toString(), QString::fromLatin1(c.second));
            break;
        case ManifestCase::NoUpdate:
            ASSERT_EQ(answers.none.count(), 1);
            EXPECT_EQ(answers.none[0][0].toString(), QString::fromLatin1(c.first));
            break;
        case ManifestCase::Error:
            ASSERT_EQ(answers.checkError.count(), 1);
            EXPECT_TRUE(answers.checkError[0][0].toString().startsWith(QString::fromUtf8(c.first)))
                << answers.checkError[0][0].toString().toStdString();
            break;
        }
        if (c.address != nullptr) {
            EXPECT_EQ(server.hits("/velto.json"), 0);
        }
    }
}

// A signed manifest offering the archive at url with the hash of listed,
// checked by m: true once m has offered it.
bool offer(UpdateManager& m, UpdateServer& server, const Signer& signer, const QString& url,
           const std::string& listed, const std::string& manifestPath = "/velto.json") {
    serveSigned(server, signer, manifestPath, manifest("27", url.toUtf8().constData(), sha256Hex(listed)).toStdString());
    qputenv("TARVEX_UPDATE_URL", server.url(manifestPath).toUtf8());
    QSignalSpy available(&m, &UpdateManager::updateAvailable);
    QSignalSpy error(&m, &UpdateManager::checkError);
    m.checkForUpdates();
    return QTest::qWaitFor([&] { return available.count() + error.count() > 0; }, kWaitMs) && available.count() == 1;
}

// A real zip whose content does not compress, so that it arrives in many
// pieces.
std::string releaseArchive(const QString& folder, unsigned seed) {
    std::mt19937 random(seed);
    std::string payload(512 * 1024, '\0');
    for (char& c : payload) c = static_cast<char>(random());
    const std::string path = (folder + QStringLiteral("/release.zip")).toStdString();
    EXPECT_TRUE(update_test::writeZip(path, {{"version.txt", update_test::ZipEntry::File, "new"},
                                             {"data/blob.bin", update_test::ZipEntry::File, payload}}));
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll().toStdString();
}

struct DownloadCase {
    const char* name;
    // Serves "/r.zip" (and its signature) from the archive and the signer.
    std::function<void(UpdateServer&, const std::string&, const Signer&)> serve;
    const char* address;  // a fixed address instead of the server's /r.zip
    const char* error;    // the start of downloadError's text; null: success
    // The bytes whose hash the signed manifest gives; null: the archive.
    std::function<std::string(const std::string&)> listed = nullptr;
    bool offered = true;  // whether a signed manifest offered the address
};

std::string flipped(const std::string& bytes) {
    std::string altered = bytes;
    altered[altered.size() / 2] ^= 1;
    return altered;
}

TEST(UpdateDownload, AcceptsOnlyACompleteSignedArchive) {
    QTemporaryDir work;
    const std::string archive = releaseArchive(work.path(), 7);
    const std::vector<DownloadCase> cases = {
        {"signed",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", a);
             s.serve("/r.zip.sig", k.sign(a));
         },
         nullptr, nullptr},
        {"signed by another key",
         [](UpdateServer& s, const std::string& a, const Signer&) {
             s.serve("/r.zip", a);
             s.serve("/r.zip.sig", Signer().sign(a));
         },
         nullptr, "Подпись обновления не прошла проверку"},
        {"signature of other bytes",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", flipped(a));
             s.serve("/r.zip.sig", k.sign(a));
         },
         nullptr, "Подпись обновления не прошла проверку", [](const std::string& a) { return flipped(a); }},
        // An older archive, validly signed, in place of the one the signed
        // manifest names.
        {"signed archive that is not the manifest's",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", flipped(a));
             s.serve("/r.zip.sig", k.sign(flipped(a)));
         },
         nullptr, "Архив обновления не совпадает с подписанным манифестом (SHA-256), архив удалён"},
        {"signature shorter than 64 bytes",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", a);
             s.serve("/r.zip.sig", k.sign(a).substr(0, 63));
         },
         nullptr, "Подпись обновления не прошла проверку"},
        {"signature longer than 64 bytes",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", a);
             s.serve("/r.zip.sig", k.sign(a) + "\n");
         },
         nullptr, "Подпись обновления длиннее 64 байт, архив удалён"},
        {"signature missing",
         [](UpdateServer& s, const std::string& a, const Signer&) { s.serve("/r.zip", a); }, nullptr,
         "Не удалось получить подпись обновления: "},
        {"archive missing", [](UpdateServer&, const std::string&, const Signer&) {}, nullptr,
         "Error transferring"},
        {"archive cut short",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serveTruncated("/r.zip", a, a.size() / 2);
             s.serve("/r.zip.sig", k.sign(a));
         },
         nullptr, "Connection closed"},
        {"plain HTTP elsewhere", [](UpdateServer&, const std::string&, const Signer&) {},
         "http://update.invalid/r.zip", "update address is not HTTPS: http://update.invalid/r.zip"},
        {"offered by no signed manifest",
         [](UpdateServer& s, const std::string& a, const Signer& k) {
             s.serve("/r.zip", a);
             s.serve("/r.zip.sig", k.sign(a));
         },
         nullptr, "Обновление не предложено подписанным манифестом: ", nullptr, false},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateEnv env;
        UpdateServer server;
        Signer signer;
        c.serve(server, archive, signer);
        UpdateManager m;
        m.setSigningKeyForTests(signer.publicKey());
        const QString url = c.address != nullptr ? QString::fromLatin1(c.address) : server.url("/r.zip");
        if (c.offered) {
            ASSERT_TRUE(offer(m, server, signer, url, c.listed ? c.listed(archive) : archive));
        }
        Answers answers(m);
        m.downloadZip(url);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers.downloadAnswers() > 0; }, kWaitMs));
        EXPECT_EQ(answers.downloadAnswers(), 1);

        if (c.error != nullptr) {
            ASSERT_EQ(answers.downloadError.count(), 1);
            const QString error = answers.downloadError[0][0].toString();
            EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << error.toStdString();
            EXPECT_FALSE(error.isEmpty());
            // The signature is asked for only once the whole archive is in
            // and is the one the manifest names.
            const QString expected = QString::fromUtf8(c.error);
            const bool signatureStep = expected.startsWith(QStringLiteral("Подпись обновления")) ||
                                       expected.startsWith(QStringLiteral("Не удалось получить подпись"));
            EXPECT_EQ(server.hits("/r.zip.sig"), signatureStep ? 1 : 0);
            EXPECT_EQ(server.hits("/r.zip"), c.offered && c.address == nullptr ? 1 : 0);
            // Nothing of the download is left, and nothing was installed.
            EXPECT_EQ(env.leftovers(), QStringList());
            EXPECT_EQ(answers.installError.count(), 0);
            continue;
        }
        ASSERT_EQ(answers.finished.count(), 1);
        const QString path = answers.finished[0][0].toString();
        const QFileInfo file(path);
        EXPECT_EQ(file.fileName(), QStringLiteral("tarvex_update.zip"));
        EXPECT_EQ(file.absoluteDir().absolutePath(),
                  QDir(env.tempPath()).absoluteFilePath(env.leftovers().value(0)));
        EXPECT_TRUE(file.absoluteDir().dirName().startsWith(QStringLiteral("tarvex_update-")));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file.absolutePath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_TRUE(written.readAll().toStdString() == archive);
        ASSERT_GT(answers.progress.count(), 0);
        EXPECT_EQ(answers.progress.last()[0].toLongLong(), static_cast<qint64>(archive.size()));
        // This program folder has no installer: the install step says so and
        // the archive stays where it is.
        ASSERT_EQ(answers.installError.count(), 1);
        EXPECT_EQ(answers.installError[0][0].toString(),
                  QStringLiteral("Не удалось запустить программу установки"));
        EXPECT_TRUE(QFileInfo::exists(path));
    }
}

// One case of a bad host: a fresh manager that trusts a fresh host's key,
// and its download folder.
struct StepRig {
    StepRig() { m.setSigningKeyForTests(signer.publicKey()); }
    UpdateEnv env;
    UpdateServer server;
    Signer signer;
    UpdateManager m;
};

// What a case of a bad host serves besides its bad reply: nothing, the
// archive, the archive's signature, or the manifest without one.
using Serving = std::function<void(UpdateServer&, const Signer&, const std::string& archive)>;
void serveNothing(UpdateServer&, const Signer&, const std::string&) {}
void serveArchive(UpdateServer& s, const Signer&, const std::string& a) { s.serve("/r.zip", a); }
void serveArchiveSignature(UpdateServer& s, const Signer& k, const std::string& a) {
    s.serve("/r.zip.sig", k.sign(a));
}
void serveUnsignedManifest(UpdateServer& s, const Signer&, const std::string&) {
    s.serve("/velto.json", manifest("27", "https://127.0.0.1/r.zip").toStdString());
}

// Brings m to the step a bad host's case is about: the archive's download
// after a signed offer of the server's /r.zip, else the check against the
// server's manifest. False when the offer was not made.
bool readyForStep(StepRig& rig, bool download, const std::string& archive) {
    if (download) return offer(rig.m, rig.server, rig.signer, rig.server.url("/r.zip"), archive);
    qputenv("TARVEX_UPDATE_URL", rig.server.url("/velto.json").toUtf8());
    return true;
}

// Runs the step and gives the error text of its one answer; empty, with
// the failure noted, when it gave no answer in time or not one error.
std::string stepError(StepRig& rig, bool download) {
    Answers answers(rig.m);
    if (download)
        rig.m.downloadZip(rig.server.url("/r.zip"));
    else
        rig.m.checkForUpdates();
    if (!QTest::qWaitFor([&] { return answers.checkAnswers() + answers.downloadAnswers() > 0; }, kWaitMs)) {
        ADD_FAILURE() << "no answer within " << kWaitMs << " ms";
        return {};
    }
    EXPECT_EQ(answers.checkAnswers() + answers.downloadAnswers(), 1);
    EXPECT_EQ(answers.installError.count(), 0);
    const QSignalSpy& errors = download ? answers.downloadError : answers.checkError;
    if (errors.count() != 1) {
        ADD_FAILURE() << "the answer is not an error";
        return {};
    }
    return errors[0][0].toString().toStdString();
}

// A reply far larger than the station takes, made as it is sent: the
// station stops it early, long before the server has sent it all, and says
// why. Each body would be 256 MiB (600 MiB for the archive, above its real
// bound); the server may have sent no more than kernel and library buffers
// hold when it notices the client gone.
struct OversizeCase {
    const char* name;
    // Serves the rest of what the step needs; the huge body is at streamed.
    Serving serve;
    const char* streamed;
    std::size_t size;
    bool announced;        // its size given by Content-Length up front
    bool download;         // the archive's download after a signed offer; else the check
    qint64 archiveLimit;   // 0: the station's own bound
    const char* error;
};

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFarBelow = 32 * kMiB;

TEST(UpdateSizes, AnOversizedReplyIsStoppedEarly) {
    QTemporaryDir work;
    const std::string archive = releaseArchive(work.path(), 11);
    const char* manifestTooLarge = "Манифест обновлений больше 64 КиБ, загрузка прервана";
    const std::vector<OversizeCase> cases = {
        {"manifest, announced", serveNothing, "/velto.json", 256 * kMiB, true, false, 0, manifestTooLarge},
        {"manifest, in chunks", serveNothing, "/velto.json", 256 * kMiB, false, false, 0, manifestTooLarge},
        {"manifest signature, announced", serveUnsignedManifest, "/velto.json.sig", 256 * kMiB, true, false, 0,
         "Подпись манифеста обновлений длиннее 64 байт, загрузка прервана"},
        {"manifest signature, in chunks", serveUnsignedManifest, "/velto.json.sig", 256 * kMiB, false, false, 0,
         "Подпись манифеста обновлений длиннее 64 байт, загрузка прервана"},
        {"archive, announced", serveArchiveSignature, "/r.zip", 600 * kMiB, true, true, 0,
         "Архив обновления больше 512 МиБ, загрузка прервана, архив удалён"},
        // Without a Content-Length the bytes are counted as they come; a
        // bound of 1 MiB stands for the station's own.
        {"archive, in chunks", serveArchiveSignature, "/r.zip", 256 * kMiB, false, true, qint64(kMiB),
         "Архив обновления больше 1 МиБ, загрузка прервана, архив удалён"},
        {"archive signature, announced", serveArchive, "/r.zip.sig", 256 * kMiB, true, true, 0,
         "Подпись обновления длиннее 64 байт, архив удалён"},
        {"archive signature, in chunks", serveArchive, "/r.zip.sig", 256 * kMiB, false, true, 0,
         "Подпись обновления длиннее 64 байт, архив удалён"},
    };
    for (const OversizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StepRig rig;
        if (c.archiveLimit > 0) rig.m.setArchiveLimitForTests(c.archiveLimit);
        ASSERT_TRUE(readyForStep(rig, c.download, archive));
        c.serve(rig.server, rig.signer, archive);
        rig.server.serveStream(c.streamed, c.size, c.announced);
        EXPECT_EQ(stepError(rig, c.download), std::string(c.error));
        // The server has stopped sending, well short of the whole body.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.server.streamEnded(c.streamed); }, kWaitMs));
        EXPECT_LT(rig.server.sent(c.streamed), kFarBelow);
        EXPECT_EQ(rig.server.hits(c.streamed), 1);
        // Nothing of a download is left behind.
        EXPECT_EQ(rig.env.leftovers(), QStringList());
    }
}

// A host that sends a byte every 2 s keeps every byte well within any
// timeout that restarts with each byte, and one that sends a piece and then
// nothing keeps a fetch without a timeout waiting for ever. Each fetch still
// ends at its own bound, says which, and leaves nothing behind. The bounds
// are cut to seconds here; no slow body would be whole within the wait.
struct SlowCase {
    const char* name;
    // Serves the rest of what the step needs; the slow body is at slow.
    Serving serve;
    const char* slow;
    enum { Manifest, Signature, Archive } body;  // what comes slowly
    bool stalled;   // its first 64 KiB at once, then nothing; else a byte every 2 s
    bool download;  // the archive's download after a signed offer; else the check
    const char* error;
};

TEST(UpdateDeadlines, ASlowHostIsGivenUpAtTheBound) {
    QTemporaryDir work;
    const std::string archive = releaseArchive(work.path(), 13);
    const std::vector<SlowCase> cases = {
        {"manifest", serveNothing, "/velto.json", SlowCase::Manifest, false, false,
         "Манифест обновлений не получен за 3 с, загрузка прервана"},
        {"manifest signature", serveUnsignedManifest, "/velto.json.sig", SlowCase::Signature, false, false,
         "Подпись манифеста обновлений не получена за 3 с, загрузка прервана"},
        {"archive", serveArchiveSignature, "/r.zip", SlowCase::Archive, false, true,
         "Архив обновления приходит медленнее 1 КиБ/с, загрузка прервана, архив удалён"},
        {"archive stalled", serveArchiveSignature, "/r.zip", SlowCase::Archive, true, true,
         "Архив обновления приходит медленнее 1 КиБ/с, загрузка прервана, архив удалён"},
        {"archive signature", serveArchive, "/r.zip.sig", SlowCase::Signature, false, true,
         "Подпись обновления не получена за 3 с, архив удалён"},
    };
    update_limits::Deadlines deadlines;
    deadlines.manifestMs = 3000;
    deadlines.signatureMs = 3000;
    deadlines.archiveBytesPerSecond = 1024;
    deadlines.archiveWindowMs = 3000;
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        StepRig rig;
        ASSERT_TRUE(readyForStep(rig, c.download, archive));
        rig.m.setDeadlinesForTests(deadlines);
        c.serve(rig.server, rig.signer, archive);
        const std::string body = c.body == SlowCase::Archive     ? archive
                                 : c.body == SlowCase::Signature ? rig.signer.sign("what it signs")
                                                                 : manifest("27", "https://127.0.0.1/r.zip").toStdString();
        if (c.stalled)
            rig.server.serveStalled(c.slow, body, 64 * 1024);
        else
            rig.server.serveDribbled(c.slow, body, std::chrono::seconds(2));
        EXPECT_EQ(stepError(rig, c.download), std::string(c.error));
        EXPECT_EQ(rig.server.hits(c.slow), 1);
        // The station has let the connection go: the host's next byte finds
        // no one.
        if (!c.stalled) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return rig.server.streamEnded(c.slow); }, kWaitMs));
        }
        EXPECT_EQ(rig.env.leftovers(), QStringList());
    }
}

// The size of the one download under way in env, 0 while there is none.
qint64 partialSize(const UpdateEnv& env) {
    const QStringList folders = env.leftovers();
    return folders.size() == 1 ? QFileInfo(env.tempPath() + QLatin1Char('/') + folders[0] +
                                           QStringLiteral("/tarvex_update.zip"))
                                     .size()
                               : 0;
}

TEST(UpdateDownload, SecondDownloadAbortsTheFirst) {
    QTemporaryDir work;
    const std::string first = releaseArchive(work.path(), 1);
    const std::string second = releaseArchive(work.path(), 2);
    UpdateEnv env;
    UpdateServer server;
    Signer signer;
    server.serveStalled("/first.zip", first, 64 * 1024);
    server.serve("/first.zip.sig", signer.sign(first));
    server.serve("/second.zip", second);
    server.serve("/second.zip.sig", signer.sign(second));
    UpdateManager m;
    m.setSigningKeyForTests(signer.publicKey());
    ASSERT_TRUE(offer(m, server, signer, server.url("/first.zip"), first, "/first.json"));
    ASSERT_TRUE(offer(m, server, signer, server.url("/second.zip"), second, "/second.json"));
    Answers answers(m);

    m.downloadZip(server.url("/first.zip"));
    // Bytes of the first archive are on disk: the download is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return partialSize(env) > 0; }, kWaitMs));
    const QString firstFolder = env.leftovers().first();

    m.downloadZip(server.url("/second.zip"));
    // The first download has ended, file and all, before the call returns.
    ASSERT_EQ(answers.downloadError.count(), 1);
    EXPECT_EQ(answers.downloadError[0][0].toString(), QStringLiteral("Operation canceled"));
    EXPECT_FALSE(env.leftovers().contains(firstFolder));

    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.finished.count() > 0; }, kWaitMs));
    QFile written(answers.finished[0][0].toString());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().toStdString() == second);
    EXPECT_EQ(answers.downloadError.count(), 1);
    EXPECT_EQ(server.hits("/first.zip.sig"), 0);
}

TEST(UpdateDownload, ManagerGoneMidDownloadLeavesNothing) {
    QTemporaryDir work;
    const std::string archive = releaseArchive(work.path(), 3);
    UpdateEnv env;
    UpdateServer server;
    server.serveStalled("/r.zip", archive, 64 * 1024);
    auto m = std::make_unique<UpdateManager>();
    Signer signer;
    m->setSigningKeyForTests(signer.publicKey());
    ASSERT_TRUE(offer(*m, server, signer, server.url("/r.zip"), archive));
    Answers answers(*m);
    m->downloadZip(server.url("/r.zip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return partialSize(env) > 0; }, kWaitMs));
    m.reset();
    EXPECT_EQ(env.leftovers(), QStringList());
    EXPECT_EQ(answers.downloadError.count(), 0);
}

}  // namespace
