// The key-help panel that the V key brings up over the video.
#pragma once

#include <QWidget>

class OutlinedLabel;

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

    // The last line: where local ssh clients reach the board, i.e. the port
    // the station's SSH tunnel listens on on 127.0.0.1, or, in red, that it
    // has none (another program holds the ports, and an ssh to them would
    // reach that program). A negative port removes the line.
    void setSshPort(int port);
    // The line's text, empty while there is none.
    QString sshLine() const;

private:
    bool shown_ = false;
    OutlinedLabel* sshLine_ = nullptr;
};
