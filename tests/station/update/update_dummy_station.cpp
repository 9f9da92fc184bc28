// A stand-in for the station in the whole-update test, installed in a
// dummy installation folder. Started with "--update CA_FILE KEY_HEX
// [VERSION]" it trusts the test CA, takes the test signing key (and, when
// given, takes VERSION for its own), checks for an update,
// downloads it and hands over to the installer, as the station does.
// Started without arguments, as the installer starts it again, it writes
// "restarted.txt" into its folder with its working directory and the
// installed version.txt, and ends.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>

#include <cstdio>

#include "station/update/update_manager.h"

namespace {

int fail(const QString& what) {
    std::fprintf(stderr, "dummy station: %s\n", qPrintable(what));
    QCoreApplication::exit(3);
    return 3;
}

int noteRestart() {
    const QString folder = QCoreApplication::applicationDirPath();
    QFile version(folder + QStringLiteral("/version.txt"));
    const QString installed =
        version.open(QIODevice::ReadOnly) ? QString::fromUtf8(version.readAll()) : QStringLiteral("?");
    QFile marker(folder + QStringLiteral("/restarted.txt.tmp"));
    if (!marker.open(QIODevice::WriteOnly)) return 1;
    marker.write((QDir::currentPath() + QLatin1Char('\n') + installed).toUtf8());
    marker.close();
    // Whole or not at all: the test waits for the final name.
    return QFile::rename(marker.fileName(), folder + QStringLiteral("/restarted.txt")) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 1) return noteRestart();
    if ((args.size() != 4 && args.size() != 5) || args[1] != QStringLiteral("--update"))
        return fail(QStringLiteral("bad arguments"));

    QFile ca(args[2]);
    if (!ca.open(QIODevice::ReadOnly)) return fail(QStringLiteral("no CA file"));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(QSslCertificate(ca.readAll(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(config);

    UpdateManager updates;
    updates.setSigningKeyForTests(QByteArray::fromHex(args[3].toLatin1()));
    if (args.size() == 5) updates.setCurrentVersionForTests(args[4]);
    QObject::connect(&updates, &UpdateManager::updateAvailable, &updates,
                     [&updates](const QString&, const QString& url) { updates.downloadZip(url); });
    QObject::connect(&updates, &UpdateManager::noUpdateAvailable, &app,
                     [](const QString& v) { fail(QStringLiteral("no update over ") + v); });
    QObject::connect(&updates, &UpdateManager::checkError, &app, [](const QString& e) { fail(e); });
    QObject::connect(&updates, &UpdateManager::downloadError, &app, [](const QString& e) { fail(e); });
    QObject::connect(&updates, &UpdateManager::installError, &app, [](const QString& e) { fail(e); });
    updates.checkForUpdates();
    return app.exec();
}
