// The panel from which the operator picks a board: every board of the
// overlay network as a tile (name, state, serial, MAC), free boards first,
// laid over the centre of the video. While it is shown it asks the link for
// the device directory every 5 s. A click on a tile asks for a session, a
// tile's small gear button for that board's settings; the header refreshes
// (starting again a link whose start was refused), changes the network key
// or turns to a connection by LAN address.
#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "station/board/orv_device.h"

class QGridLayout;
class QLabel;

class TilesOverlay : public QWidget {
    Q_OBJECT
public:
    // A fixed 980 x 638 panel, hidden, its refresh timer stopped, connected
    // to the link's device lists and registration reports.
    explicit TilesOverlay(QWidget* parent = nullptr);

    // Hides a shown panel (stopping the refresh), else does ensureVisible.
    void toggle();
    // Shows, raises and redraws the panel from the last list, asks for a new
    // directory and starts the 5 s refresh; nothing when already shown.
    void ensureVisible();
    // Hides the panel and stops the refresh, whatever its state.
    void forceHide();
    // Redraws the grid from the last list, in tile order.
    void rebuild();

signals:
    // A tile was clicked or activated from the keyboard, whatever its state.
    // Queued: it arrives after the tile's own event handling has ended, so a
    // receiver may redraw the panel.
    void deviceChosen(quint64 mac);
    // A tile's settings button was clicked (queued like deviceChosen).
    void settingsRequested(quint64 mac);
    // The connect-by-IP button was clicked; the panel has hidden itself.
    void wantDirect();

public slots:
    // Keeps the list (arrival order) and redraws it when the panel is shown.
    void onDevices(const QList<OrvDevice>& devices);
    // Asks for a new network key, restarts the link with it and stores it
    // once the link has started; failures are shown, the old key stays.
    void onChangeKey();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void addTile(const OrvDevice& device, quint64 ownMac, int row, int column);

    friend struct TilesOverlayTestAccess;

    bool shown = false;
    bool listReceived = false;
    QLabel* statusLabel;
    QWidget* gridHost;
    QGridLayout* grid;
    QTimer refreshTimer;
    QList<OrvDevice> devices;
    // Why the link's last start was refused; shown while it does not run.
    QString startError;
    // Seconds since the epoch, for the offline ages; tests replace it.
    std::function<qint64()> clock;
};
