// The board manifest on the update host: the board software update it
// offers, read from the host's bytes before anything of it is shown.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct BoardOffer {
    QString version;
    QString url;
};

// The offer in a board manifest's bytes: the station manifest's form (a
// JSON object with non-empty "version" and "url" strings) whose version is
// 1 to 8 dotted groups of 1 to 9 ASCII digits and whose url is a valid
// https address with a host; nothing for anything else.
std::optional<BoardOffer> parseBoardManifest(const QByteArray& json);
