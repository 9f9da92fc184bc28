#include <QObject>

#include "station/link/mav_telemetry.h"

// The mode tables of ArduPilot and PX4 come with the MAVLink parser; until
// then the mode shows as its number.
QString mavModeName(const MavTelemetry& t) {
    return QObject::tr("режим %1").arg(t.customMode);
}
