/*
 * Runs the detection network on one worker thread that sleeps until a frame is handed over. submit
 * puts the frame into a single slot, the worker takes it out, detect turns it into boxes, and
 * results hands out the last list after detectionsReady. mutex guards the slot, the flags and the
 * results; modelMutex guards the model, so load can run while a frame is in progress. The two
 * locks are not held together, so there is no lock order to keep.
 */
#include "station/video/detector.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "station/video/detector_decode.h"
#include "station/base/log_categories.h"

struct Detector::Impl {
    Detector* owner = nullptr;
    cv::dnn::Net net;
    QStringList classNames;
    bool isOnnx = false;
    int inputSize = 640;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    QImage pendingImage;
    bool hasPending = false;
    bool stopping = false;
    bool enabled = false;
    bool loaded = false;
    QList<Detection> lastResults;
    // Guards the model (net, classNames, isOnnx, inputSize) for the moment
    // the worker takes its handles to it, so that a load while a frame is in
    // progress replaces it safely.
    std::mutex modelMutex;

    void run();
    QList<Detection> detect(const QImage& frame);
};

namespace {

// The network input blob of a frame: BGRA bytes to BGR, stretched to the
// square input, scaled to 0..1, red and blue swapped.
cv::Mat inputBlob(const QImage& frame, int inputSize) {
    const int w = frame.width();
    const int h = frame.height();
    cv::Mat bgra(h, w, CV_8UC4);
    for (int y = 0; y < h; ++y) std::memcpy(bgra.ptr(y), frame.constScanLine(y), static_cast<std::size_t>(w) * 4);
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return cv::dnn::blobFromImage(bgr, 1.0 / 255.0, cv::Size(inputSize, inputSize), cv::Scalar(), true, false,
                                  CV_32F);
}

}  // namespace

void Detector::Impl::run() {
    for (;;) {
        std::unique_lock lock(mutex);
        // The condition is tested under the lock before sleeping, so a frame or a stop that came
        // before the wait is not missed. On a stop, a frame still waiting is dropped.
        wake.wait(lock, [this] { return stopping || (enabled && hasPending); });
        if (stopping) return;
        const QImage frame = pendingImage;
        // Cleared before the slow detection, so that submit can queue the next frame meanwhile: at
        // most one runs and one waits.
        hasPending = false;
        lock.unlock();
        if (frame.isNull() || frame.width() < 32) continue;
        const QList<Detection> found = detect(frame);
        lock.lock();
        lastResults = found;
        lock.unlock();
        // Emitted with mutex released: a directly connected slot runs on this thread and may call
        // results, which locks the same non-recursive mutex.
        emit owner->detectionsReady();
    }
}

QList<Detection> Detector::Impl::detect(const QImage& source) {
    cv::dnn::Net model;
    QStringList names;
    bool onnx;
    int size;
    {
        std::lock_guard lock(modelMutex);
        // Copying a Net copies a handle, so the lock is held briefly, and the old network stays
        // alive for this frame if load replaces it.
        model = net;
        names = classNames;
        onnx = isOnnx;
        size = inputSize;
    }
    // Each scan line is copied as 4 bytes a pixel: a frame of another depth
    // is converted first rather than read past its lines.
    const QImage frame = source.depth() == 32 ? source : source.convertToFormat(QImage::Format_ARGB32);
    std::vector<cv::Mat> outputs;
    // An exception leaving the thread function would end the program; a frame that fails here
    // yields an empty list, published like another result.
    try {
        model.setInput(inputBlob(frame, size));
        model.forward(outputs, model.getUnconnectedOutLayersNames());
    } catch (const cv::Exception& e) {
        qCWarning(lcMain).noquote() << "Ошибка детекции:" << QString::fromStdString(e.what());
        return {};
    }
    const std::vector<DetectionCandidate> candidates =
        onnx ? (outputs.empty() ? std::vector<DetectionCandidate>{}
                                : decodeOnnxOutput(outputs.front(), frame.width(), frame.height(), size))
             : decodeDarknetOutputs(outputs, frame.width(), frame.height());
    return suppressCandidates(candidates, names);
}

Detector::Detector(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    // owner must be set before the thread starts, since run emits through it.
    d->owner = this;
    d->worker = std::thread([this] { d->run(); });
}

// Setting the flag under mutex keeps the worker from missing it between its test and its sleep.
// The join must come before Impl is freed, because run works on it.
Detector::~Detector() {
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->worker.join();
}

bool Detector::load(const QString& folder) {
    QString onnxPath;
    for (const char* name : {"yolov5s.onnx", "yolov5n.onnx"}) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        if (QFileInfo::exists(path)) {
            onnxPath = path;
            break;
        }
    }
    const QString cfg = folder + QStringLiteral("/yolov4-tiny.cfg");
    const QString weights = folder + QStringLiteral("/yolov4-tiny.weights");
    const QString namesPath = folder + QStringLiteral("/coco.names");

    // Built in locals without a lock, so a failure returns with the former model still in use, and
    // slow reading does not hold up the worker.
    cv::dnn::Net net;
    bool onnx = false;
    int inputSize = 640;
    try {
        if (onnxPath.isEmpty()) {
            if (!QFileInfo::exists(cfg) || !QFileInfo::exists(weights)) {
                qCWarning(lcMain).noquote() << "Модель не найдена в" << folder;
                return false;
            }
            net = cv::dnn::readNetFromDarknet(cfg.toStdString(), weights.toStdString());
            inputSize = 416;
            qCInfo(lcMain) << "Модель детекции: yolov4-tiny (darknet)";
        } else {
            net = cv::dnn::readNetFromONNX(onnxPath.toStdString());
            onnx = true;
            qCInfo(lcMain).noquote() << "Модель детекции:" << onnxPath;
        }
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const std::exception& e) {
        qCWarning(lcMain).noquote() << "Ошибка загрузки модели:" << QString::fromStdString(e.what());
        return false;
    }

    QStringList names;
    QFile file(namesPath);
    // A names file that cannot be opened does not fail the load: names stays empty and boxes are
    // labelled "?". A class index counts the non-blank lines from 0.
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&file);
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (!line.isEmpty()) names.append(line);
        }
    }
    {
        // The four fields change together, so detect cannot pair a new network with the old names
        // or input size.
        std::lock_guard lock(d->modelMutex);
        d->net = net;
        d->isOnnx = onnx;
        d->inputSize = inputSize;
        d->classNames = names;
    }
    {
        std::lock_guard lock(d->mutex);
        d->loaded = true;
    }
    qCInfo(lcMain).noquote() << "Модель детекции загружена, классов:" << names.size();
    return true;
}

bool Detector::isLoaded() const {
    std::lock_guard lock(d->mutex);
    return d->loaded;
}

void Detector::setEnabled(bool on) {
    {
        std::lock_guard lock(d->mutex);
        d->enabled = on;
        // A frame the worker has already taken is still finished and published.
        d->hasPending = false;
    }
    d->wake.notify_one();
}

bool Detector::submit(const QImage& frame) {
    {
        std::lock_guard lock(d->mutex);
        if (!d->enabled || d->hasPending) return false;
        d->pendingImage = frame;
        d->hasPending = true;
    }
    d->wake.notify_one();
    return true;
}

QList<Detection> Detector::results() const {
    std::lock_guard lock(d->mutex);
    return d->lastResults;
}
