// The status line along the bottom edge of the video: ping, frame rate,
// detection state and remote control at the left end; the key hint and the
// recording caption and time at the right end.
#pragma once

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <QWidget>

class OutlinedLabel;

class StatusBar : public QWidget {
    Q_OBJECT
public:
    // Height 40, translucent, every label at its initial text and colour,
    // not recording.
    explicit StatusBar(QWidget* parent = nullptr);

    // A round-trip time in ms ("Пинг: %1", truncated), or "Пинг: ---" for a
    // negative or non-finite value.
    void setPingValue(double ms);
    // "FPS: %1", or "FPS: --" below 1.
    void setFpsValue(int fps);
    // The board's detection state: "1" on, "x" error, "?" pending, anything
    // else off; each with its own colour.
    void setDetectionState(const QString& state);
    void setDetectionVisible(bool visible);
    void setJoystickConnected(bool connected);
    // Whether video arrives; greys or lights the recording labels unless a
    // recording is running.
    void setStreamActive(bool active);
    // Starts (or restarts from zero) or stops the recording clock.
    void setRecording(bool recording);
    // Back to the idle texts and grey recording labels; frame rate and
    // detection are left as they are.
    void resetDefaults();
    // Kept for the callers' symmetry; the network label is never shown.
    void setNetworkState(bool up);
    int barHeight() const;

    const OutlinedLabel* pingLabel() const { return pingLabel_; }
    const OutlinedLabel* fpsLabel() const { return fpsLabel_; }
    const OutlinedLabel* cvLabel() const { return cvLabel_; }
    const OutlinedLabel* netLabel() const { return netLabel_; }
    const OutlinedLabel* joyLabel() const { return joyLabel_; }
    const OutlinedLabel* hintLabel() const { return hintLabel_; }
    const OutlinedLabel* recLabel() const { return recLabel_; }
    const OutlinedLabel* recTimeLabel() const { return recTimeLabel_; }
    bool recordingClockRunning() const { return recTimer_.isActive(); }

public slots:
    // Shows the time since the recording started.
    void updateTime();

private:
    void colourRecordingLabels(const QColor& color);

    OutlinedLabel* pingLabel_;
    OutlinedLabel* fpsLabel_;
    OutlinedLabel* cvLabel_;
    OutlinedLabel* netLabel_;
    OutlinedLabel* joyLabel_;
    OutlinedLabel* hintLabel_;
    OutlinedLabel* recLabel_;
    OutlinedLabel* recTimeLabel_;
    bool streamActive_ = false;
    QTimer recTimer_;
    QDateTime recStartedAt_;
};

// A recording's length as hours, minutes and seconds, each at least two
// digits ("01:02:05", "100:00:00").
QString recordingTimeText(qint64 seconds);
