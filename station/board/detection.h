// One box found by a detector, on the board or on the station: normalised
// to the video frame (0..1), x and y the top-left corner.
#pragma once

#include <QList>
#include <QMetaType>
#include <QRectF>
#include <QString>

struct Detection {
    QRectF box;
    QString label;
    float confidence = 0.0f;
};

Q_DECLARE_METATYPE(Detection)
