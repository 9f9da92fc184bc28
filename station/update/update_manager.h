// The station's self-update: the manifest check, the signed archive's
// download and the hand-over to the installer program, each outcome
// reported by a signal. Everything runs on the thread that owns the object
// (the GUI thread); the network work ends in reply handlers there.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "station/update/update_limits.h"

class QNetworkAccessManager;
class QNetworkReply;
struct UpdateDownload;

class UpdateManager : public QObject {
    Q_OBJECT
public:
    explicit UpdateManager(QObject* parent = nullptr);
    ~UpdateManager() override;

    // Fetches the manifest (TARVEX_UPDATE_URL when set, else the update
    // host's) and its detached signature (the manifest's address + ".sig",
    // Ed25519 over the manifest's bytes), and answers with updateAvailable,
    // noUpdateAvailable or checkError. No field of a manifest is read before
    // its signature has been checked. A manifest above 64 KiB or a
    // signature above 64 bytes is refused as soon as that shows, before the
    // rest is taken, and either that has not come whole within 15 s is
    // given up. Every call is a request of its own.
    void checkForUpdates();

    // Downloads the archive at url to a private temporary folder, aborting
    // a download in progress first; url must be one that a signed manifest
    // offered. The archive must have the SHA-256 that manifest gave, and
    // url + ".sig" must be a valid signature over it. An archive above
    // 512 MiB, or a signature above 64 bytes, stops the download as soon
    // as that shows; so does an archive coming slower than 16 KiB/s over a
    // minute, or a signature not come whole within 15 s. Ends in
    // downloadFinished followed by installUpdate, or in downloadError with
    // the file deleted.
    void downloadZip(const QString& url);

    // Starts the installer program beside the executable on the verified
    // archive and asks the event loop to quit; installError when the
    // installer cannot be started (the program keeps running then).
    void installUpdate(const QString& zipPath);

    // What the update host's manifest offers.
    struct Offer {
        QString version;
        QString url;
        QByteArray sha256;  // "sha256": the archive's 32 bytes; empty when not given as 64 hex digits
    };
    // The offer in a manifest's bytes: a JSON object whose "version" and
    // "url" are non-empty strings (a key that is missing or not a string
    // counts as empty); nothing for anything else.
    static std::optional<Offer> parseManifest(const QByteArray& json);

    // True when candidate is a later version than current: dotted parts
    // compared as integers from the left, a missing or non-numeric part
    // counting as 0. Shared with the board update.
    static bool isNewer(const QString& candidate, const QString& current);

    // Replaces the built-in signing key (32 raw Ed25519 bytes). For tests,
    // which sign their archives with a key pair of their own.
    void setSigningKeyForTests(const QByteArray& publicKey);
    // Replaces the archive's size bound (update_limits::kArchiveBytes), so
    // that a test crosses it without sending half a gigabyte.
    void setArchiveLimitForTests(qint64 bytes);
    // Replaces the version the manifest's is compared with, so that a test
    // installs a release of this very version over an older one.
    void setCurrentVersionForTests(const QString& version);
    // Replaces the time bounds, so that a test reaches them in seconds.
    void setDeadlinesForTests(const update_limits::Deadlines& deadlines);

signals:
    void updateAvailable(QString newVersion, QString downloadUrl);
    void noUpdateAvailable(QString currentVersion);
    void checkError(QString error);
    void downloadProgress(qint64 received, qint64 total);
    void downloadFinished(QString zipPath);
    void downloadError(QString error);
    void installError(QString error);

private:
    QNetworkReply* get(const QString& url, bool bypassCache = false);
    void onManifestFinished(QNetworkReply* reply, const QString& url);
    void onManifestSignatureFinished(QNetworkReply* reply, const QByteArray& manifest);
    void onArchiveFinished(QNetworkReply* reply, const std::shared_ptr<UpdateDownload>& download, qint64 limit);
    void onSignatureFinished(QNetworkReply* reply, const std::shared_ptr<UpdateDownload>& download);
    void failDownload(const std::shared_ptr<UpdateDownload>& download, const QString& error);

    QNetworkAccessManager* network_;
    QString currentVersion_;
    QNetworkReply* downloadReply_ = nullptr;
    std::shared_ptr<UpdateDownload> download_;  // the one downloadReply_ serves
    QByteArray signingKey_;
    qint64 archiveLimit_;
    update_limits::Deadlines deadlines_;
    QHash<QString, QByteArray> offered_;  // archive address -> its SHA-256, from signed manifests
};
