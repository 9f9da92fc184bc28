/*
 * Gives two push buttons a fixed size and a translucent style of their own, and leaves connecting
 * clicked() to whoever creates them.
 */
#include "station/ui/overlay_buttons.h"

DisconnectButton::DisconnectButton(QWidget* parent) : QPushButton(QStringLiteral("Отключиться"), parent) {
    setToolTip(QStringLiteral("Отключиться от устройства"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(160, 30);
    // A pressed button is also hovered and both rules weigh the same, so the pressed rule must
    // come last to win.
    setStyleSheet(QStringLiteral(
        "QPushButton { color: #ddd; background: rgba(20,24,34,150); border: none; border-radius: 8px; "
        "padding: 6px 14px; font-size: 14px; }"
        "QPushButton:hover { background: rgba(232,17,35,190); }"
        "QPushButton:pressed { background: rgba(196,15,29,210); }"));
}

OverlayButton::OverlayButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFixedSize(120, 32);
    // The order of the hover and pressed rules matters here as well.
    setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(50,50,50,200); color: white; font-weight: bold; font-size: 13px; "
        "border: none; border-radius: 6px; padding: 4px 12px; }"
        "QPushButton:hover { background: rgba(80,80,80,220); }"
        "QPushButton:pressed { background: rgba(30,30,30,220); }"));
}
