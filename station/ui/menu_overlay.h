// The key-help panel that the V key brings up over the video.
#pragma once

#include <QWidget>

class MenuOverlay : public QWidget {
    Q_OBJECT
public:
    // The title and one line per key; with vision, also the two lines of
    // the machine-vision keys. Hidden until toggled.
    explicit MenuOverlay(bool vision, QWidget* parent = nullptr);

    // Shows and raises the panel, or hides it, turn about.
    void toggle();
    // Hides the panel; the next toggle shows it.
    void forceHide();
    bool isShown() const { return shown_; }

private:
    bool shown_ = false;
};
