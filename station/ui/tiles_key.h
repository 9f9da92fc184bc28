// The last step of a key change in the tile panel and the device list: the
// link has started with the new key, which is now stored.
#pragma once

class QString;
class QWidget;

// Stores the key; when the blob cannot be written, warns the operator over
// the parent that the running network's key will not be found at the next
// start. The key itself is never shown or logged.
void storeStartedKey(QWidget* parent, const QString& key);
