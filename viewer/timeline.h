// The seek bar: a track, the progress up to the shown moment, a tick for
// every event (red link lost, amber joystick, green the rest) and a round
// marker. A press of any button, or a drag with the left one, moves the
// marker there and reports the moment.
#pragma once

#include <QWidget>

#include <functional>

#include "viewer/telem_entry.h"

class Timeline : public QWidget {
public:
    explicit Timeline(QWidget* parent = nullptr);

    // Called with the chosen moment after a press or drag.
    std::function<void(qint64)> onSeek;
    // The window's log (null until the first load) and its events.
    const EntryList* entries = nullptr;
    const EntryIndex* eventIndex = nullptr;
    qint64 start = 0;     // the first entry's moment
    qint64 length = 0;    // last moment minus first, 0 for fewer than two entries
    qint64 position = 0;  // where the marker is

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void seekTo(double x);
};
