// The network key as the link stores it: the sealed blob "activation", the
// plain setting of earlier versions migrated into it, and the pinned
// coordinator keys forgotten when the key changes.
#include <QSettings>

#include <string>

#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "overlay/protocol/secretkey.h"
#include "station/base/log_categories.h"
#include "station/link/orvix_link.h"
#include "station/link/secret_store.h"

namespace {

const QString kBlobName = QStringLiteral("activation");
const QString kLegacySetting = QStringLiteral("orvix/key");
constexpr const char* kCoordinatorPins = "coordinator.known";

}  // namespace

QString OrvixLink::loadKey() {
    QSettings settings(QStringLiteral("Tarvex"), QStringLiteral("Tarvex"));
    const QString legacy = settings.value(kLegacySetting).toString();
    if (!legacy.isEmpty()) {
        // The plain copy goes only once the blob holds the key.
        QString error;
        if (secretstore::save(kBlobName, legacy, &error)) {
            settings.remove(kLegacySetting);
            settings.sync();
        } else {
            qCWarning(lcConfig).noquote() << error;
        }
        return legacy;
    }
    return secretstore::load(kBlobName);
}

bool OrvixLink::saveKey(const QString& key, QString* error) {
    if (!storeKey(key, error)) return false;
    // The coordinator reached with the new key is pinned afresh at the next
    // registration.
    forgetCoordinatorPins();
    return true;
}

bool OrvixLink::storeKey(const QString& key, QString* error) { return secretstore::save(kBlobName, key, error); }

void OrvixLink::forgetCoordinatorPins() {
    const std::string dir = orvix::Config::defaultDir();
    if (!dir.empty()) orvix::removeFile(orvix::joinPath(dir, kCoordinatorPins));
}

bool OrvixLink::keyIsValid(const QString& key) {
    const std::string text = key.trimmed().toStdString();
    if (text.empty()) return false;
    orvix::SecretKey decoded;
    std::string error;
    return orvix::decodeSecretKey(text, decoded, error);
}
