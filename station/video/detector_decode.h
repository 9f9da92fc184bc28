// How the detector turns a YOLO network's outputs into boxes: the Darknet
// layout (one row per candidate, relative coordinates), the two ONNX layouts
// (one column or one row per candidate, in network-input pixels), and the
// suppression of overlapping candidates.
#pragma once

#include <QList>
#include <QStringList>

#include <opencv2/core.hpp>

#include <vector>

#include "station/board/detection.h"

struct DetectionCandidate {
    cv::Rect rect;     // frame pixels, for the suppression
    float score = 0;
    int classIndex = 0;
    cv::Rect2f box;    // normalised to the frame, top-left corner
};

// Only the first nine classes (person to boat) are ever reported, and only
// candidates scoring at least this.
inline constexpr int kHighestClass = 8;
inline constexpr float kScoreThreshold = 0.4f;
inline constexpr float kOverlapThreshold = 0.45f;

// Every row of every output: centre, size (0..1), objectness (unused), then
// the class scores.
std::vector<DetectionCandidate> decodeDarknetOutputs(const std::vector<cv::Mat>& outputs, int frameWidth,
                                                     int frameHeight);

// The first output of an ONNX model, 1 x A x B: column-wise when A < B
// (centre, size, class scores), row-wise with objectness otherwise.
std::vector<DetectionCandidate> decodeOnnxOutput(const cv::Mat& output, int frameWidth, int frameHeight,
                                                 int inputSize);

// Non-maximum suppression over all classes at once; the kept candidates in
// the order it returns them, labelled from the names ("?" past their end).
QList<Detection> suppressCandidates(const std::vector<DetectionCandidate>& candidates,
                                    const QStringList& classNames);
