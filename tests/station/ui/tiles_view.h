// The tile panel as a test reads it: the tiles in grid order (row by row)
// with their lines, the placeholder, the header buttons, and devices made
// up for it.
#pragma once

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <vector>

#include "station/board/orv_device.h"
#include "station/ui/tiles_overlay.h"
#include "tests/station/ui/tiles_test_access.h"

namespace tiles_test {

inline OrvDevice device(quint64 mac, const QString& name, bool online, quint64 busyMac = 0,
                        const QString& serial = QString(), quint64 lastSeen = 0) {
    OrvDevice d;
    d.mac = mac;
    d.name = name;
    d.platform = QStringLiteral("rpi");
    d.serial = serial;
    d.online = online;
    d.busyMac = busyMac;
    d.lastSeen = lastSeen;
    return d;
}

// One tile: its lines are title, state, the serial (when there is one)
// and the MAC, in its layout's order; the gear button sits outside it.
struct TileView {
    QFrame* frame = nullptr;
    int lineCount() const { return frame->layout()->count(); }
    QLabel* line(int i) const { return qobject_cast<QLabel*>(frame->layout()->itemAt(i)->widget()); }
    QString title() const { return line(0)->text(); }
    QString state() const { return line(1)->text(); }
    QPushButton* gear() const { return frame->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly); }
};

inline std::vector<TileView> tiles(const TilesOverlay& panel) {
    std::vector<TileView> out;
    QGridLayout* grid = TilesOverlayTestAccess::grid(panel);
    for (int row = 0; row < grid->rowCount(); ++row)
        for (int column = 0; column < 3; ++column) {
            QLayoutItem* item = grid->itemAtPosition(row, column);
            auto* frame = item ? qobject_cast<QFrame*>(item->widget()) : nullptr;
            if (frame && frame->layout()) out.push_back({frame});
        }
    return out;
}

// The text of the placeholder label, when the grid holds one.
inline QString placeholderText(const TilesOverlay& panel) {
    QGridLayout* grid = TilesOverlayTestAccess::grid(panel);
    if (grid->count() != 1) return {};
    auto* label = qobject_cast<QLabel*>(grid->itemAt(0)->widget());
    return label ? label->text() : QString();
}

inline QPushButton* headerButton(const TilesOverlay& panel, const QString& text) {
    for (QPushButton* b : panel.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

}  // namespace tiles_test
