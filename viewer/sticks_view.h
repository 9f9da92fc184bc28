// The two sticks of the joystick as two boxes with a dot each: the left box
// shows yaw (channel 3, across) and throttle (channel 2, up), the right one
// roll (channel 0) and pitch (channel 1). Up on the stick is up on the screen.
#pragma once

#include <QWidget>

#include <array>

class SticksView : public QWidget {
public:
    explicit SticksView(QWidget* parent = nullptr);

    std::array<qint16, 16> channels{};  // only 0..3 are drawn
    bool hasChannels = false;           // the log has channel records; else the dots rest in the middle

protected:
    void paintEvent(QPaintEvent* event) override;
};
