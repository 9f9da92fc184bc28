// The vehicle state from the board's MAVLink telemetry: one parser per
// board session, fed with one datagram payload at a time.
#pragma once

#include <QByteArray>

#include "station/telemetry/mav_telemetry.h"

class MavParser {
public:
    // Looks at the MAVLink 1 or 2 frame at the start of one datagram payload
    // (only the first frame; the checksum is not checked) and returns the
    // state accumulated so far. A frame cut short by the datagram's end, a
    // payload too short for its message, an unknown message or bytes that
    // are no frame leave the state as it was; so does a float field that is
    // not a finite number, field by field.
    MavTelemetry feed(const QByteArray& data);

    // The accumulated state, without feeding anything.
    const MavTelemetry& state() const { return state_; }

    // Back to the defaults of MavTelemetry, as at the start of a session.
    void reset() { state_ = MavTelemetry{}; }

private:
    MavTelemetry state_;
};
