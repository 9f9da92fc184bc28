// A modal, list-based chooser for a board of the overlay network: a key row
// to enter and apply the network key, one line per device, and buttons to
// refresh, open a board's settings or turn to a connection by IP. Its owner
// feeds it device lists with setDevices, runs it with exec and reads
// selectedMac (accepted) or directRequested (rejected).
#pragma once

#include <QDialog>
#include <QList>

#include "station/board/orv_device.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;

class TilesDialog : public QDialog {
    Q_OBJECT
public:
    // "Устройства — сеть ORVIX", 475 x 420, the key field preset (masked)
    // with the stored key.
    explicit TilesDialog(QWidget* parent = nullptr);

    // Replaces the list: one line per device in the given order with its
    // state, or the single inert line "Устройства не найдены".
    void setDevices(const QList<OrvDevice>& devices);

    // The network key field; the key is a secret and never shows in clear.
    QLineEdit* keyEdit;
    QListWidget* list;
    // The MAC of the item clicked last (0 for an item without one).
    quint64 selectedMac = 0;
    // The dialog was left with the connect-by-IP button.
    bool directRequested = false;

public slots:
    // Checks the key, restarts the link with it and stores it once the link
    // has started; every failure is shown, the stored key then stays.
    void onSaveKey();
    void onItemClicked(QListWidgetItem* item);
    // As a click; an item with a MAC then accepts the dialog.
    void onItemDoubleClicked(QListWidgetItem* item);

private:
    void openSettings();
};
