/*
 * Turns raw network outputs into Detection records in two steps. One of the two decoders picks the
 * best class per candidate, drops weak scores and classes above kHighestClass, and scales the box
 * to the frame; suppressCandidates then thins out overlapping boxes and adds labels. A candidate
 * carries its box twice: in whole pixels for the overlap test and as fractions of the frame for
 * the published result.
 */
#include "station/video/detector_decode.h"

#include <opencv2/dnn.hpp>

namespace {

// A candidate from its centre and size in frame pixels.
DetectionCandidate candidate(float cx, float cy, float bw, float bh, float score, int classIndex, int frameWidth,
                             int frameHeight) {
    // With a frame 1280 wide, cx 640 and bw 128 give left 576, so rect.x is 576, box.x 0.45 and
    // box.width 0.1.
    const float left = cx - bw / 2;
    const float top = cy - bh / 2;
    DetectionCandidate c;
    c.rect = cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(bw), static_cast<int>(bh));
    c.score = score;
    c.classIndex = classIndex;
    c.box = cv::Rect2f(left / frameWidth, top / frameHeight, bw / frameWidth, bh / frameHeight);
    return c;
}

// The best class of the scores: the first of the largest, from a best of 0.
void bestClass(const float* scores, int count, int stride, float& best, int& index) {
    best = 0;
    index = 0;
    for (int k = 0; k < count; ++k) {
        if (scores[k * stride] > best) {
            best = scores[k * stride];
            index = k;
        }
    }
}

}  // namespace

std::vector<DetectionCandidate> decodeDarknetOutputs(const std::vector<cv::Mat>& outputs, int frameWidth,
                                                     int frameHeight) {
    std::vector<DetectionCandidate> found;
    for (const cv::Mat& out : outputs) {
        // Five columns precede the class scores, so a matrix with five or fewer has no class to
        // pick.
        if (out.dims != 2 || out.cols <= 5 || out.type() != CV_32F) continue;
        for (int r = 0; r < out.rows; ++r) {
            const float* row = out.ptr<float>(r);
            const cv::Mat scores = out.row(r).colRange(5, out.cols);
            cv::Point best;
            double bestScore = 0;
            // scores is a single row, so the x of its maximum is the class index.
            cv::minMaxLoc(scores, nullptr, &bestScore, nullptr, &best);
            const float score = static_cast<float>(bestScore);
            if (score < kScoreThreshold || best.x > kHighestClass) continue;
            found.push_back(candidate(row[0] * frameWidth, row[1] * frameHeight, row[2] * frameWidth,
                                      row[3] * frameHeight, score, best.x, frameWidth, frameHeight));
        }
    }
    return found;
}

std::vector<DetectionCandidate> decodeOnnxOutput(const cv::Mat& output, int frameWidth, int frameHeight,
                                                 int inputSize) {
    std::vector<DetectionCandidate> found;
    if (output.dims != 3 || output.size[0] != 1 || output.type() != CV_32F) return found;
    const int a = output.size[1];
    const int b = output.size[2];
    // The frame was stretched to a square, so each axis has its own factor: 1280x720 with input
    // 640 gives sx 2 and sy 1.125, and centre (320, 320) lands at (640, 360).
    const double sx = static_cast<double>(frameWidth) / inputSize;
    const double sy = static_cast<double>(frameHeight) / inputSize;
    // The pointer arithmetic below needs the values packed without gaps.
    const cv::Mat m = output.isContinuous() ? output : output.clone();
    const float* data = m.ptr<float>();
    const auto place = [&](float x, float y, float w, float h, float score, int classIndex) {
        found.push_back(candidate(static_cast<float>(x * sx), static_cast<float>(y * sy), static_cast<float>(w * sx),
                                  static_cast<float>(h * sy), score, classIndex, frameWidth, frameHeight));
    };
    // The shorter axis is taken as the fields: 84 by 8400 is read as 8400 columns with 80 classes,
    // 25200 by 85 as 25200 rows with 80 classes.
    if (a < b) {
        // One column per candidate: rows of centre x, centre y, width,
        // height, then one row per class.
        if (a <= 4) return found;
        for (int j = 0; j < b; ++j) {
            float score;
            int classIndex;
            // Class k of candidate j lies at data[(4 + k) * b + j], hence the stride b.
            bestClass(data + 4 * b + j, a - 4, b, score, classIndex);
            if (score < kScoreThreshold || classIndex > kHighestClass) continue;
            place(data[j], data[b + j], data[2 * b + j], data[3 * b + j], score, classIndex);
        }
    } else {
        // One row per candidate: centre, size, objectness, class scores.
        for (int i = 0; i < a; ++i) {
            const float* row = data + static_cast<std::size_t>(i) * b;
            if (b < 6 || row[4] < kScoreThreshold) continue;
            float best;
            int classIndex;
            bestClass(row + 5, b - 5, 1, best, classIndex);
            // The class score is weighted by objectness: 0.5 with row[4] at 0.8 gives 0.4.
            const float score = best * row[4];
            if (score < kScoreThreshold || classIndex > kHighestClass) continue;
            place(row[0], row[1], row[2], row[3], score, classIndex);
        }
    }
    return found;
}

QList<Detection> suppressCandidates(const std::vector<DetectionCandidate>& candidates,
                                    const QStringList& classNames) {
    std::vector<cv::Rect> rects;
    std::vector<float> scores;
    for (const DetectionCandidate& c : candidates) {
        rects.push_back(c.rect);
        scores.push_back(c.score);
    }
    std::vector<int> kept;
    // kept receives indexes into rects, which fit candidates because rects was filled in the same
    // order. Classes are not passed, so overlapping boxes of different classes compete too, and
    // the higher score stays.
    cv::dnn::NMSBoxes(rects, scores, kScoreThreshold, kOverlapThreshold, kept, 1.0f, 0);
    QList<Detection> detections;
    for (int i : kept) {
        const DetectionCandidate& c = candidates[static_cast<std::size_t>(i)];
        Detection d;
        d.box = QRectF(c.box.x, c.box.y, c.box.width, c.box.height);
        d.label = c.classIndex < classNames.size() ? classNames[c.classIndex] : QStringLiteral("?");
        d.confidence = c.score;
        detections.append(d);
    }
    return detections;
}
