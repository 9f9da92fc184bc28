// The HUD's two corner readouts over the whole video area: GPS fix at the
// lower right, battery voltage at the lower left.
#pragma once

#include <QWidget>

#include "station/link/mav_telemetry.h"

class OutlinedLabel;

class MavHud : public QWidget {
public:
    // Translucent, ignores the mouse; both readouts at their "—" texts.
    explicit MavHud(QWidget* parent = nullptr);

    // Shows the fix name and the voltage with two decimals, and places the
    // labels again.
    void setTelemetry(const MavTelemetry& t);
    // Sizes each label to its text and centres it at 17 % (battery) or
    // 82.3 % (GPS) of the width and 85.7 % of the height.
    void placeLabels();

    const OutlinedLabel* gpsLabel() const { return gpsLabel_; }
    const OutlinedLabel* batteryLabel() const { return batteryLabel_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    OutlinedLabel* gpsLabel_;
    OutlinedLabel* batteryLabel_;
};
