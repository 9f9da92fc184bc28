// The compass tape of the HUD, near the top of the video: 180 degrees of
// ticks and labels around the heading, its readout and the flight mode.
#pragma once

#include <QString>
#include <QWidget>

class MavHeading : public QWidget {
public:
    // 460 x 112, translucent, heading unknown.
    explicit MavHeading(QWidget* parent = nullptr);

    // Written by the caller, which then calls update().
    double heading = -1;  // degrees; negative (or not finite) = unknown
    QString modeText;     // the flight mode, drawn under the tape

protected:
    void paintEvent(QPaintEvent* event) override;
};
