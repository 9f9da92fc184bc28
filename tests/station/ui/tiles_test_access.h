// The tests' reach into the tile panel: its state flags, its grid and
// status line, its refresh timer and its clock.
#pragma once

#include <QGridLayout>
#include <QLabel>
#include <QTimer>

#include <functional>

#include "station/ui/tiles_overlay.h"

struct TilesOverlayTestAccess {
    static bool shown(const TilesOverlay& p) { return p.shown; }
    static bool listReceived(const TilesOverlay& p) { return p.listReceived; }
    static QLabel* statusLabel(const TilesOverlay& p) { return p.statusLabel; }
    static QWidget* gridHost(const TilesOverlay& p) { return p.gridHost; }
    static QGridLayout* grid(const TilesOverlay& p) { return p.grid; }
    static QTimer& refreshTimer(TilesOverlay& p) { return p.refreshTimer; }
    static const QList<OrvDevice>& devices(const TilesOverlay& p) { return p.devices; }
    // Seconds since the epoch as the panel reads them for offline ages.
    static void setClock(TilesOverlay& p, std::function<qint64()> clock) { p.clock = std::move(clock); }
};
