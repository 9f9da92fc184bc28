// A key change in the tile panel and the device list: the key checked, the
// link started with it and, once started, the key stored (so a key that
// cannot start a network never replaces the stored one).
#pragma once

#include <QString>

#include <functional>

class QWidget;

enum class KeyChange {
    Invalid,  // not a network key: the warning box was shown, nothing changed
    Failed,   // the link did not start: error says why; the stored key stays
    Started,  // the link runs with the key, which was stored (or a box said it could not be)
};

// Checks key (the caller trims it), stops the link, forgets the old
// network's coordinator pins, starts the link with the key and stores it
// once started; started runs between the start and the store, so that the
// caller's own notice comes before any storage warning. After a start the
// directory is asked for. The key itself is never shown or logged.
KeyChange applyNetworkKey(QWidget* parent, const QString& key, QString& error,
                          const std::function<void()>& started = {});
