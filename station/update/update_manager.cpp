#include "station/update/update_manager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <utility>

#include "overlay/protocol/crypto.h"
#include "overlay/protocol/deployment.h"
#include "station/update/app_version.h"
#include "station/update/update_limits.h"
#include "station/update/update_temp.h"

// One download in progress: the archive's file, shared by the reply's data
// and completion handlers and kept until both are gone, and the folder
// that holds it.
struct UpdateDownload {
    QFile file;
    QString folder;
    QString url;
    QByteArray sha256;  // what the signed manifest gave for url
    qint64 received = 0;  // bytes of the reply taken so far
    bool writeFailed = false;
};

namespace {

const char* const kRefusalProperty = "tarvexRefusal";

QString defaultManifestUrl() {
    return QStringLiteral("https://") +
           QString::fromLatin1(orvix::deploy::kUpdateHost.data(),
                               static_cast<qsizetype>(orvix::deploy::kUpdateHost.size())) +
           QStringLiteral("/store/velto.json");
}

// The manifest, the archive and its signature travel over HTTPS with the
// certificate checked; plain HTTP is only for this machine's own loopback
// addresses, where no one else is on the path.
bool addressAllowed(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https")) return true;
    if (scheme != QStringLiteral("http")) return false;
    const QHostAddress host(url.host());
    return !host.isNull() && host.isLoopback();
}

QString refusalText(const QUrl& url) {
    return QStringLiteral("update address is not HTTPS: %1").arg(url.toDisplayString());
}

const QString& manifestTooLarge() {
    static const QString text = QStringLiteral("Манифест обновлений больше %1, загрузка прервана")
                                    .arg(sizeText(update_limits::kManifestBytes));
    return text;
}

const QString& manifestSignatureTooLarge() {
    static const QString text = QStringLiteral("Подпись манифеста обновлений длиннее %1, загрузка прервана")
                                    .arg(sizeText(update_limits::kSignatureBytes));
    return text;
}

const QString& signatureTooLarge() {
    static const QString text = QStringLiteral("Подпись обновления длиннее %1, архив удалён")
                                    .arg(sizeText(update_limits::kSignatureBytes));
    return text;
}

QString archiveTooLarge(qint64 limit) {
    return QStringLiteral("Архив обновления больше %1, загрузка прервана, архив удалён").arg(sizeText(limit));
}

QString manifestTooSlow(int ms) {
    return QStringLiteral("Манифест обновлений не получен за %1, загрузка прервана").arg(durationText(ms));
}

QString manifestSignatureTooSlow(int ms) {
    return QStringLiteral("Подпись манифеста обновлений не получена за %1, загрузка прервана").arg(durationText(ms));
}

QString signatureTooSlow(int ms) {
    return QStringLiteral("Подпись обновления не получена за %1, архив удалён").arg(durationText(ms));
}

QString archiveTooSlow(qint64 bytesPerSecond) {
    return QStringLiteral("Архив обновления приходит медленнее %1/с, загрузка прервана, архив удалён")
        .arg(sizeText(bytesPerSecond));
}

// The reply's own error text, or why a bound or the address policy
// stopped it.
QString errorText(const QNetworkReply* reply) {
    if (const QString bound = stopText(reply); !bound.isEmpty()) return bound;
    const QVariant refusal = reply->property(kRefusalProperty);
    return refusal.isValid() ? refusal.toString() : reply->errorString();
}

// Ed25519 signs the message in one piece, so the archive is mapped rather
// than read into memory.
bool signatureValid(QFile& archive, const QByteArray& publicKey, const QByteArray& signature) {
    if (!archive.open(QIODevice::ReadOnly)) return false;
    const qint64 size = archive.size();
    const uchar* bytes = size > 0 ? archive.map(0, size) : nullptr;
    if (size > 0 && bytes == nullptr) {
        archive.close();
        return false;
    }
    const bool ok = orvix::verifyEd25519(
        orvix::Bytes(publicKey.begin(), publicKey.end()), bytes, static_cast<std::uint64_t>(size),
        orvix::Bytes(signature.begin(), signature.end()));
    archive.close();
    return ok;
}

// Read in pieces: the archive never has to fit in memory. Empty when the
// file cannot be read.
QByteArray fileSha256(QFile& file) {
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = hash.addData(&file);
    file.close();
    return read ? hash.result() : QByteArray();
}

}  // namespace

UpdateManager::UpdateManager(QObject* parent)
    : QObject(parent),
      network_(new QNetworkAccessManager(this)),
      currentVersion_(appVersion()),
      signingKey_(reinterpret_cast<const char*>(orvix::deploy::kUpdateSigningKey),
                  sizeof(orvix::deploy::kUpdateSigningKey)),
      archiveLimit_(update_limits::kArchiveBytes) {}

// A download still running when the manager goes (the program quits) takes
// its partial file with it, without a word to receivers that are going too.
UpdateManager::~UpdateManager() {
    if (downloadReply_ == nullptr) return;
    disconnect(downloadReply_, nullptr, this, nullptr);
    downloadReply_->abort();
    if (download_) {
        download_->file.close();
        download_->file.remove();
        QDir().rmdir(download_->folder);
    }
}

void UpdateManager::setSigningKeyForTests(const QByteArray& publicKey) { signingKey_ = publicKey; }

void UpdateManager::setArchiveLimitForTests(qint64 bytes) { archiveLimit_ = bytes; }

void UpdateManager::setCurrentVersionForTests(const QString& version) { currentVersion_ = version; }

void UpdateManager::setDeadlinesForTests(const update_limits::Deadlines& deadlines) { deadlines_ = deadlines; }

QNetworkReply* UpdateManager::get(const QString& url, bool bypassCache) {
    QNetworkRequest request{QUrl(url)};
    if (bypassCache) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
    }
    // Each hop of a redirect must pass the same address rule as the first.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        const QUrl next = reply->url().resolved(target);
        if (addressAllowed(next)) {
            emit reply->redirectAllowed();
            return;
        }
        reply->setProperty(kRefusalProperty, refusalText(next));
        reply->abort();
    });
    return reply;
}

void UpdateManager::checkForUpdates() {
    const QString url = qEnvironmentVariableIsSet("TARVEX_UPDATE_URL")
                            ? qEnvironmentVariable("TARVEX_UPDATE_URL")
                            : defaultManifestUrl();
    if (!addressAllowed(QUrl(url))) {
        emit checkError(refusalText(QUrl(url)));
        return;
    }
    QNetworkReply* reply = get(url, true);
    limitReplySize(reply, update_limits::kManifestBytes, manifestTooLarge());
    limitReplyTime(reply, deadlines_.manifestMs, manifestTooSlow(deadlines_.manifestMs));
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] { onManifestFinished(reply, url); });
}

void UpdateManager::onManifestFinished(QNetworkReply* reply, const QString& url) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        emit checkError(errorText(reply));
        return;
    }
    // Whoever serves the manifest could otherwise offer an old signed
    // archive as a newer version: nothing in it counts until its own
    // signature, beside it, has been checked.
    const QByteArray manifest = reply->readAll();
    QNetworkReply* signatureReply = get(url + QStringLiteral(".sig"), true);
    limitReplySize(signatureReply, update_limits::kSignatureBytes, manifestSignatureTooLarge());
    limitReplyTime(signatureReply, deadlines_.signatureMs, manifestSignatureTooSlow(deadlines_.signatureMs));
    connect(signatureReply, &QNetworkReply::finished, this,
            [this, signatureReply, manifest] { onManifestSignatureFinished(signatureReply, manifest); });
}

void UpdateManager::onManifestSignatureFinished(QNetworkReply* reply, const QByteArray& manifest) {
    reply->deleteLater();
    if (const QString bound = stopText(reply); !bound.isEmpty()) {
        emit checkError(bound);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        emit checkError(QStringLiteral("Update manifest signature cannot be fetched: %1").arg(errorText(reply)));
        return;
    }
    const QByteArray signature = reply->readAll();
    if (!orvix::verifyEd25519(orvix::Bytes(signingKey_.begin(), signingKey_.end()),
                              reinterpret_cast<const std::uint8_t*>(manifest.constData()),
                              static_cast<std::uint64_t>(manifest.size()),
                              orvix::Bytes(signature.begin(), signature.end()))) {
        emit checkError(QStringLiteral("Update manifest signature is not valid"));
        return;
    }
    const std::optional<Offer> offer = parseManifest(manifest);
    if (!offer || offer->sha256.isEmpty()) {
        emit checkError(QStringLiteral("Invalid update manifest"));
        return;
    }
    offered_.insert(offer->url, offer->sha256);
    if (isNewer(offer->version, currentVersion_))
        emit updateAvailable(offer->version, offer->url);
    else
        emit noUpdateAvailable(currentVersion_);
}

void UpdateManager::downloadZip(const QString& url) {
    // The old download's completion handler runs inside abort(): it deletes
    // its file and reports the cancellation before the new file is opened.
    if (downloadReply_ != nullptr) {
        download_.reset();
        std::exchange(downloadReply_, nullptr)->abort();
    }

    if (!addressAllowed(QUrl(url))) {
        emit downloadError(refusalText(QUrl(url)));
        return;
    }
    if (!offered_.contains(url)) {
        emit downloadError(QStringLiteral("Обновление не предложено подписанным манифестом: %1").arg(url));
        return;
    }
    auto download = std::make_shared<UpdateDownload>();
    download->url = url;
    download->sha256 = offered_.value(url);
    download->folder = makePrivateTempFolder();
    if (download->folder.isEmpty()) {
        emit downloadError(QStringLiteral("Не удалось создать временный файл"));
        return;
    }
    download->file.setFileName(download->folder + QStringLiteral("/tarvex_update.zip"));
    if (!download->file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        QDir().rmdir(download->folder);
        emit downloadError(QStringLiteral("Не удалось создать временный файл"));
        return;
    }

    QNetworkReply* reply = get(url);
    downloadReply_ = reply;
    download_ = download;
    const qint64 limit = archiveLimit_;
    limitReplySize(reply, limit, archiveTooLarge(limit));
    limitReplyRate(reply, deadlines_.archiveBytesPerSecond, deadlines_.archiveWindowMs,
                   archiveTooSlow(deadlines_.archiveBytesPerSecond));
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdateManager::downloadProgress);
    // Everything that has arrived goes to disk at once, so the archive never
    // has to fit in memory; no more than the bound goes there.
    connect(reply, &QNetworkReply::readyRead, this, [reply, download, limit] {
        if (download->writeFailed || !reply->isRunning()) return;
        const QByteArray chunk = reply->readAll();
        download->received += chunk.size();
        if (download->received > limit) {
            stopReply(reply, archiveTooLarge(limit));
            return;
        }
        if (download->file.write(chunk) != chunk.size()) {
            download->writeFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, download, limit] { onArchiveFinished(reply, download, limit); });
}

void UpdateManager::onArchiveFinished(QNetworkReply* reply, const std::shared_ptr<UpdateDownload>& download,
                                      qint64 limit) {
    if (downloadReply_ == reply) {
        downloadReply_ = nullptr;
        download_.reset();
    }
    reply->deleteLater();
    bool tooLarge = false;
    if (!download->writeFailed && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        download->received += rest.size();
        tooLarge = download->received > limit;
        if (!tooLarge && download->file.write(rest) != rest.size()) download->writeFailed = true;
    }
    if (!download->file.flush()) download->writeFailed = true;
    download->file.close();
    if (tooLarge) {
        failDownload(download, archiveTooLarge(limit));
        return;
    }
    if (download->writeFailed) {
        failDownload(download, QStringLiteral("Не удалось записать файл обновления"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        failDownload(download, errorText(reply));
        return;
    }
    // The signed manifest names this very archive by its hash: an older
    // archive, however well signed, is not it.
    if (fileSha256(download->file) != download->sha256) {
        failDownload(download, QStringLiteral("Архив обновления не совпадает с подписанным манифестом "
                                              "(SHA-256), архив удалён"));
        return;
    }
    // The signature lies beside the archive; until it is checked the
    // archive is neither unpacked nor run.
    QNetworkReply* signatureReply = get(download->url + QStringLiteral(".sig"));
    limitReplySize(signatureReply, update_limits::kSignatureBytes, signatureTooLarge());
    limitReplyTime(signatureReply, deadlines_.signatureMs, signatureTooSlow(deadlines_.signatureMs));
    downloadReply_ = signatureReply;
    download_ = download;
    connect(signatureReply, &QNetworkReply::finished, this,
            [this, signatureReply, download] { onSignatureFinished(signatureReply, download); });
}

void UpdateManager::onSignatureFinished(QNetworkReply* reply,
                                        const std::shared_ptr<UpdateDownload>& download) {
    if (downloadReply_ == reply) {
        downloadReply_ = nullptr;
        download_.reset();
    }
    reply->deleteLater();
    if (const QString bound = stopText(reply); !bound.isEmpty()) {
        failDownload(download, bound);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // A newer download's abort is reported like the archive's own.
        const bool cancelled = reply->error() == QNetworkReply::OperationCanceledError &&
                               !reply->property(kRefusalProperty).isValid();
        failDownload(download, cancelled ? errorText(reply)
                                         : QStringLiteral("Не удалось получить подпись обновления: %1")
                                               .arg(errorText(reply)));
        return;
    }
    if (!signatureValid(download->file, signingKey_, reply->readAll())) {
        failDownload(download,
                     QStringLiteral("Подпись обновления не прошла проверку, архив удалён"));
        return;
    }
    const QString path = download->file.fileName();
    QPointer<UpdateManager> self(this);
    emit downloadFinished(path);
    if (self) installUpdate(path);
}

void UpdateManager::failDownload(const std::shared_ptr<UpdateDownload>& download,
                                 const QString& error) {
    download->file.close();
    download->file.remove();
    QDir().rmdir(download->folder);
    emit downloadError(error);
}
