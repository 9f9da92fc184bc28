// The board software update's manifest as the settings dialog reads it
// from the update host: the input is the manifest's bytes.
//
// What must hold: a board manifest offers something exactly when the
// station's manifest reader offers it, its version is 1 to 8 dot-separated
// groups of 1 to 9 ASCII digits (nothing before, between or after them)
// and its url is a valid https address with a host; the offer is those two
// texts as they are, and the version compares equal to itself padded
// with ".0".
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_qt.h"
#include "station/ui/board_manifest.h"
#include "station/update/update_manager.h"

namespace {

// The version rule written out by hand, not by the reader's pattern.
bool dottedDigits(const QString& version) {
    const QStringList groups = version.split(QLatin1Char('.'));
    if (groups.size() > 8) return false;
    for (const QString& g : groups) {
        if (g.isEmpty() || g.size() > 9) return false;
        for (const QChar c : g)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

bool httpsWithHost(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvix::fuzz::startQuietQtApp(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<BoardOffer> offer = parseBoardManifest(bytes);
    const std::optional<UpdateManager::Offer> station = UpdateManager::parseManifest(bytes);
    const bool expected = station && dottedDigits(station->version) && httpsWithHost(station->url);
    FUZZ_CHECK(offer.has_value() == expected);
    if (!offer) return 0;
    FUZZ_CHECK(offer->version == station->version && offer->url == station->url);
    const QString padded = offer->version + QStringLiteral(".0");
    FUZZ_CHECK(!UpdateManager::isNewer(offer->version, padded) && !UpdateManager::isNewer(padded, offer->version));
    return 0;
}
