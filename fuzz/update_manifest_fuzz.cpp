// The station's self-update as the update host answers it: the manifest's
// JSON and the version comparison it feeds. The first input byte chooses
// (bit 0) what the rest is:
//   0  the manifest's bytes;
//   1  three version texts, separated by NUL bytes.
//
// What must hold: a manifest offers something exactly when it is a JSON
// object whose "version" and "url" are non-empty strings, and then offers
// those two texts as they are. The comparison is an order: no version is
// newer than itself, of two versions at most one is newer than the other,
// newer than newer is newer, and a version with ".0" appended compares
// equal to itself.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "fuzz/fuzz_check.h"
#include "station/update/app_version.h"
#include "station/update/update_manager.h"

namespace {

void checkManifest(const QByteArray& bytes) {
    const std::optional<UpdateManager::Offer> offer = UpdateManager::parseManifest(bytes);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    const QJsonValue version = doc.object().value(QStringLiteral("version"));
    const QJsonValue url = doc.object().value(QStringLiteral("url"));
    const bool offered = error.error == QJsonParseError::NoError && doc.isObject() && version.isString() &&
                         url.isString() && !version.toString().isEmpty() && !url.toString().isEmpty();
    FUZZ_CHECK(offer.has_value() == offered);
    if (!offer) return;
    FUZZ_CHECK(offer->version == version.toString() && offer->url == url.toString());
    const bool newer = UpdateManager::isNewer(offer->version, appVersion());
    FUZZ_CHECK(!(newer && UpdateManager::isNewer(appVersion(), offer->version)));
}

void checkOrder(const QByteArray& bytes) {
    QList<QByteArray> parts = bytes.split('\0');
    while (parts.size() < 3) parts.append(QByteArray());
    const QString a = QString::fromUtf8(parts[0]);
    const QString b = QString::fromUtf8(parts[1]);
    const QString c = QString::fromUtf8(parts[2]);
    const auto newer = &UpdateManager::isNewer;
    FUZZ_CHECK(!newer(a, a));
    FUZZ_CHECK(!(newer(a, b) && newer(b, a)));
    if (newer(a, b) && newer(b, c)) FUZZ_CHECK(newer(a, c));
    const QString padded = a + QStringLiteral(".0");
    FUZZ_CHECK(!newer(a, padded) && !newer(padded, a));
    // Equal to a, so ordered against b as a is.
    FUZZ_CHECK(newer(padded, b) == newer(a, b) && newer(b, padded) == newer(b, a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] & 1)
        checkOrder(rest);
    else
        checkManifest(rest);
    return 0;
}
