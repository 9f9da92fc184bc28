// Object detection on the station itself: a YOLO network run by OpenCV's
// deep-learning module on a worker thread, over frames handed to it one at
// a time, publishing its boxes as Detection records.
#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#include "station/board/detection.h"

class Detector : public QObject {
    Q_OBJECT

public:
    // Starts the worker, which waits to be enabled and given a frame.
    explicit Detector(QObject* parent = nullptr);
    // Ends the worker once the frame in progress (if any) is published.
    ~Detector() override;

    // Loads the model and class names from the folder: "yolov5s.onnx", else
    // "yolov5n.onnx", else "yolov4-tiny.cfg" with "yolov4-tiny.weights";
    // names from "coco.names". False when there is no model or it cannot be
    // read; the loaded state is then unchanged.
    bool load(const QString& folder);
    bool isLoaded() const;

    // Switches processing on or off; a frame waiting is dropped either way.
    void setEnabled(bool on);
    // Hands a 32-bit blue-green-red-alpha frame to the worker; true when it
    // was taken, false when it was dropped (disabled, or a frame is waiting).
    bool submit(const QImage& frame);
    // The boxes of the last processed frame.
    QList<Detection> results() const;

signals:
    // After each processed frame, from the worker thread, also when nothing
    // was found.
    void detectionsReady();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
