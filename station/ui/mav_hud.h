// The HUD's two corner readouts over the whole video area: GPS fix at the
// lower right, battery voltage at the lower left.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include "station/telemetry/mav_telemetry.h"

class OutlinedLabel;

class MavHud : public QWidget {
public:
    // Translucent, ignores the mouse; both readouts at their "—" texts.
    explicit MavHud(QWidget* parent = nullptr);

    // Shows the fix name and the voltage with two decimals, and places the
    // labels again.
    void setTelemetry(const MavTelemetry& t);
    // Sizes each label to its text and centres it at 17 % (battery) or
    // 82.3 % (GPS) of the width and 85.7 % of the height; a label that would
    // then cover a widget it keeps clear of moves left until it does not.
    void placeLabels();
    // The readouts stay clear of this sibling (the sticks and the button in
    // the bottom-right corner, which a small window brings under the GPS
    // readout), wherever it is moved or resized, shown or hidden.
    void keepClearOf(QWidget* sibling);

    const OutlinedLabel* gpsLabel() const { return gpsLabel_; }
    const OutlinedLabel* batteryLabel() const { return batteryLabel_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keepClear(OutlinedLabel* label);

    OutlinedLabel* gpsLabel_;
    OutlinedLabel* batteryLabel_;
    QList<QPointer<QWidget>> keptClear_;
};
