/*
 * Turns a numeric GPS fix type into translatable display text; 0, negative and unlisted values all
 * read "No GPS".
 */
#include <QObject>

#include "station/telemetry/mav_telemetry.h"

QString gpsFixName(int fixType) {
    switch (fixType) {
    case 1: return QObject::tr("No Fix");
    case 2: return QObject::tr("2D FIX");
    case 3: return QObject::tr("3D FIX");
    case 4: return QObject::tr("DGPS");
    case 5: return QObject::tr("RTK Float");
    case 6: return QObject::tr("RTK Fixed");
    default: return QObject::tr("No GPS");
    }
}
