// The two styled buttons that sit over the video.
#pragma once

#include <QPushButton>

// "Отключиться": ends the board session; 160 x 30, dark, red under the
// pointer.
class DisconnectButton : public QPushButton {
    Q_OBJECT
public:
    explicit DisconnectButton(QWidget* parent = nullptr);
};

// A generic dark 120 x 32 button with white bold text.
class OverlayButton : public QPushButton {
    Q_OBJECT
public:
    OverlayButton(const QString& text, QWidget* parent = nullptr);
};
