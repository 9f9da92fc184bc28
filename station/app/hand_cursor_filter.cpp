/*
 * Sets the cursor on QEvent::Polish, testing isWidgetType before the static_cast that relies on
 * it, then passes the event to the base class.
 */
#include "station/app/hand_cursor_filter.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>

bool HandCursorFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Polish && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget))
            widget->setCursor(Qt::PointingHandCursor);
    }
    return QObject::eventFilter(watched, event);
}
