/*
 * Turns a manifest's bytes into an Offer, or into nothing when the JSON, the version or the url is
 * unusable. It checks no signature itself, so that has to happen before the call.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include "station/update/update_manager.h"

std::optional<UpdateManager::Offer> UpdateManager::parseManifest(const QByteArray& json) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject manifest = document.object();
    // A key that is missing or not a string counts as empty.
    Offer offer{manifest.value(QStringLiteral("version")).toString(),
                manifest.value(QStringLiteral("url")).toString(), {}};
    const QString sha256 = manifest.value(QStringLiteral("sha256")).toString();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    // A digest in another form leaves sha256 empty without rejecting the offer; 64 digits become
    // 32 bytes.
    if (hex.match(sha256).hasMatch()) offer.sha256 = QByteArray::fromHex(sha256.toLatin1());
    if (offer.version.isEmpty() || offer.url.isEmpty()) return std::nullopt;
    return offer;
}
