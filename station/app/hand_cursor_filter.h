// Gives every button and combo box of the process the pointing-hand cursor
// as it is polished; installed once on the application object.
#pragma once

#include <QObject>

class HandCursorFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Never consumes an event.
    bool eventFilter(QObject* watched, QEvent* event) override;
};
