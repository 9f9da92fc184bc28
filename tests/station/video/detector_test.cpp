// The local detector: the box decoding of both model kinds on outputs made
// here, and the whole detector over tiny networks that the tests write
// themselves (tests/station/video/detector_models.h), loaded from a folder
// and run on the worker thread.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "station/video/detector.h"
#include "station/video/detector_decode.h"
#include "tests/station/video/detector_models.h"
#include "tests/station/base/log_capture.h"
#include "tests/station/base/qt_printers.h"

namespace {

using testmodels::OnnxLayout;

constexpr int kWaitMs = 60000;

// An ONNX output of shape 1 x a x b, all zero.
cv::Mat onnxOutput(int a, int b) {
    const int dims[] = {1, a, b};
    return cv::Mat(3, dims, CV_32F, cv::Scalar(0));
}
float& at(cv::Mat& m, int i, int j) { return m.ptr<float>()[static_cast<std::size_t>(i) * m.size[2] + j]; }

void expectBox(const Detection& d, double x, double y, double w, double h, const char* label) {
    EXPECT_NEAR(d.box.x(), x, 1e-5);
    EXPECT_NEAR(d.box.y(), y, 1e-5);
    EXPECT_NEAR(d.box.width(), w, 1e-5);
    EXPECT_NEAR(d.box.height(), h, 1e-5);
    EXPECT_EQ(d.label, label);
}

// Column-wise ONNX output (A < B): centre (320, 320) and size 64 x 64 in a
// 640 input over a 640 x 480 frame is the box (0.45, 0.45, 0.1, 0.1).
TEST(DetectorDecode, OnnxColumns) {
    cv::Mat out = onnxOutput(84, 8400);
    const auto put = [&](int column, float cx, float cy, float w, float h, int classIndex, float score) {
        at(out, 0, column) = cx;
        at(out, 1, column) = cy;
        at(out, 2, column) = w;
        at(out, 3, column) = h;
        at(out, 4 + classIndex, column) = score;
    };
    put(17, 320, 320, 64, 64, 2, 0.9f);
    put(18, 100, 100, 10, 10, 9, 0.99f);  // class 9: never reported
    put(19, 100, 100, 10, 10, 1, 0.39f);  // below the threshold
    put(20, 500, 200, 20, 40, 4, 0.4f);   // at the threshold
    at(out, 4 + 5, 20) = 0.4f;            // an equal later class: the first wins
    const auto found = decodeOnnxOutput(out, 640, 480, 640);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].classIndex, 2);
    EXPECT_FLOAT_EQ(found[0].score, 0.9f);
    EXPECT_EQ(found[0].rect, cv::Rect(288, 216, 64, 48));
    EXPECT_NEAR(found[0].box.x, 0.45, 1e-6);
    EXPECT_NEAR(found[0].box.y, 0.45, 1e-6);
    EXPECT_NEAR(found[0].box.width, 0.1, 1e-6);
    EXPECT_NEAR(found[0].box.height, 0.1, 1e-6);
    EXPECT_EQ(found[1].classIndex, 4);

    EXPECT_TRUE(decodeOnnxOutput(onnxOutput(4, 100), 640, 480, 640).empty()) << "no class rows";
}

// Row-wise ONNX output (A >= B, the YOLOv5 layout): objectness gates the
// row and scales the class score.
TEST(DetectorDecode, OnnxRowsWithObjectness) {
    cv::Mat out = onnxOutput(25200, 85);
    const auto put = [&](int row, float objectness, int classIndex, float score) {
        at(out, row, 0) = 320;
        at(out, row, 1) = 320;
        at(out, row, 2) = 64;
        at(out, row, 3) = 64;
        at(out, row, 4) = objectness;
        at(out, row, 5 + classIndex) = score;
    };
    put(3, 0.8f, 0, 0.6f);     // 0.48: kept
    put(4, 0.7f, 0, 0.5f);     // 0.35: below
    put(5, 0.39f, 1, 1.0f);    // objectness below 0.4: skipped
    put(6, 1.0f, 12, 0.95f);   // class 12: never reported
    put(25199, 1.0f, 8, 1.0f); // the last row, "boat"
    const auto found = decodeOnnxOutput(out, 1280, 720, 640);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].classIndex, 0);
    EXPECT_FLOAT_EQ(found[0].score, 0.8f * 0.6f);
    EXPECT_EQ(found[0].rect, cv::Rect(576, 324, 128, 72));
    EXPECT_EQ(found[1].classIndex, 8);

    cv::Mat narrow = onnxOutput(10, 5);  // fewer than 6 values a row
    for (int i = 0; i < 10; ++i) at(narrow, i, 4) = 1.0f;
    EXPECT_TRUE(decodeOnnxOutput(narrow, 640, 480, 640).empty());
}

// Darknet rows: relative coordinates, the objectness column not used.
TEST(DetectorDecode, DarknetRows) {
    cv::Mat a(3, 15, CV_32F, cv::Scalar(0));
    cv::Mat b(1, 15, CV_32F, cv::Scalar(0));
    const auto put = [](cv::Mat& m, int row, float cx, float cy, float w, float h, int classIndex, float score) {
        float* r = m.ptr<float>(row);
        r[0] = cx, r[1] = cy, r[2] = w, r[3] = h;
        r[5 + classIndex] = score;
    };
    put(a, 0, 0.5f, 0.5f, 0.1f, 0.1f, 2, 0.7f);
    put(a, 1, 0.5f, 0.5f, 0.1f, 0.1f, 9, 0.99f);
    put(a, 2, 0.2f, 0.2f, 0.1f, 0.1f, 3, 0.3f);
    put(b, 0, 0.25f, 0.75f, 0.5f, 0.5f, 7, 0.4f);
    const auto found = decodeDarknetOutputs({a, b}, 640, 480);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].classIndex, 2);
    EXPECT_EQ(found[0].rect, cv::Rect(288, 216, 64, 48));
    EXPECT_NEAR(found[0].box.x, 0.45, 1e-6);
    EXPECT_EQ(found[1].classIndex, 7);
    EXPECT_NEAR(found[1].box.y, 0.5, 1e-6);
}

// Suppression across classes: of two boxes overlapping more than 0.45 the
// higher score stays, whatever their classes; apart, both stay.
TEST(DetectorDecode, SuppressionIgnoresTheClass) {
    const auto c = [](cv::Rect r, float score, int classIndex) {
        DetectionCandidate d;
        d.rect = r;
        d.score = score;
        d.classIndex = classIndex;
        d.box = cv::Rect2f(r.x / 100.f, r.y / 100.f, r.width / 100.f, r.height / 100.f);
        return d;
    };
    const QStringList names = {"person", "bicycle", "car"};
    const struct {
        const char* name;
        std::vector<DetectionCandidate> candidates;
        QStringList labels;
    } cases[] = {
        {"same class overlapping", {c({0, 0, 10, 10}, 0.6f, 2), c({1, 0, 10, 10}, 0.9f, 2)}, {"car"}},
        {"other class overlapping", {c({0, 0, 10, 10}, 0.95f, 0), c({1, 1, 10, 10}, 0.9f, 2)}, {"person"}},
        {"apart, by score", {c({0, 0, 10, 10}, 0.5f, 1), c({50, 50, 10, 10}, 0.9f, 2)}, {"car", "bicycle"}},
        {"little overlap", {c({0, 0, 10, 10}, 0.5f, 0), c({6, 0, 10, 10}, 0.6f, 0)}, {"person", "person"}},
        {"past the names", {c({0, 0, 10, 10}, 0.5f, 7)}, {"?"}},
        {"none", {}, {}},
    };
    for (const auto& k : cases) {
        const QList<Detection> kept = suppressCandidates(k.candidates, names);
        QStringList labels;
        for (const Detection& d : kept) labels << d.label;
        EXPECT_EQ(labels, k.labels) << k.name;
    }
}

// A detector with its signal counted: every emission records the results
// as they are at that moment, from the worker thread.
class DetectorRun {
public:
    DetectorRun() : detector(std::make_unique<Detector>()) {
        QObject::connect(
            detector.get(), &Detector::detectionsReady, detector.get(),
            [this] {
                std::lock_guard lock(mutex_);
                snapshots_.append(detector->results());
            },
            Qt::DirectConnection);
    }
    QList<QList<Detection>> snapshots() const {
        std::lock_guard lock(mutex_);
        return snapshots_;
    }
    // Submits the frame (retrying while another one waits) and returns the
    // results published for it.
    QList<Detection> run(const QImage& frame) {
        const qsizetype before = snapshots().size();
        EXPECT_TRUE(QTest::qWaitFor([&] { return detector->submit(frame); }, kWaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return snapshots().size() > before; }, kWaitMs));
        const auto all = snapshots();
        return all.size() > before ? all[before] : QList<Detection>();
    }

    std::unique_ptr<Detector> detector;

private:
    mutable std::mutex mutex_;
    QList<QList<Detection>> snapshots_;
};

QImage filled(int w, int h, QColor colour, QImage::Format format = QImage::Format_ARGB32) {
    QImage frame(w, h, format);
    frame.fill(colour);
    return frame;
}

// The Darknet network over a stretched 640 x 480 frame: a box per painted
// cell of a reported class, at that cell.
TEST(Detector, DarknetModelEndToEnd) {
    QTemporaryDir dir;
    ASSERT_TRUE(testmodels::writeDarknetModel(dir.path()));
    ASSERT_TRUE(testmodels::writeNames(dir.path(), testmodels::cocoNames()));
    LogCapture log;
    DetectorRun run;
    ASSERT_TRUE(run.detector->load(dir.path()));
    EXPECT_TRUE(run.detector->isLoaded());
    EXPECT_TRUE(log.has("tarvex.main", "info", "Модель детекции: yolov4-tiny (darknet)"));
    EXPECT_TRUE(log.has("tarvex.main", "info", "Модель детекции загружена, классов: 80"));
    run.detector->setEnabled(true);

    const QImage frame = testmodels::darknetFrame(
        640, 480,
        {{2, 3, QColor(255, 255, 0)},     // red and green: car
         {9, 8, QColor(255, 0, 255)},     // red and blue: person
         {6, 11, QColor(255, 255, 255)},  // class 9: not reported
         {11, 1, QColor(255, 0, 0)}});    // an object of no class
    QList<Detection> found = run.run(frame);
    std::sort(found.begin(), found.end(), [](const Detection& a, const Detection& b) { return a.box.x() < b.box.x(); });
    ASSERT_EQ(found.size(), 2);
    const auto cellBox = [](int column, int row) {
        return QRectF((column + 0.5) / 13 - 0.05, (row + 0.5) / 13 - 0.05, 0.1, 0.1);
    };
    expectBox(found[0], cellBox(2, 3).x(), cellBox(2, 3).y(), 0.1, 0.1, "car");
    expectBox(found[1], cellBox(9, 8).x(), cellBox(9, 8).y(), 0.1, 0.1, "person");
    EXPECT_GT(found[0].confidence, 0.99f);
    EXPECT_EQ(run.detector->results().size(), 2);

    // A frame with nothing in it still publishes, an empty list.
    EXPECT_TRUE(run.run(filled(640, 480, Qt::black)).isEmpty());
    EXPECT_TRUE(run.detector->results().isEmpty());

    // A frame of another depth is converted, not read past its lines.
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(run.run(rgb).size(), 2);
}

// Both ONNX layouts: one box for the whole frame (every cell proposes the
// same one), labelled from the names; "?" without a names file.
TEST(Detector, OnnxModelsEndToEnd) {
    const struct {
        OnnxLayout layout;
        QColor colour;  // what makes the frame a "car"
        bool names;
        const char* label;
    } cases[] = {
        {OnnxLayout::Rows, QColor(255, 255, 0), true, "car"},
        {OnnxLayout::Columns, QColor(0, 255, 0), true, "car"},
        {OnnxLayout::Rows, QColor(255, 255, 0), false, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.layout));
        QTemporaryDir dir;
        const QString model = dir.path() + "/yolov5s.onnx";
        ASSERT_TRUE(testmodels::writeOnnxModel(model, c.layout));
        if (c.names) {
            ASSERT_TRUE(testmodels::writeNames(dir.path(), testmodels::cocoNames()));
        }
        LogCapture log;
        DetectorRun run;
        ASSERT_TRUE(run.detector->load(dir.path()));
        EXPECT_TRUE(log.has("tarvex.main", "info", "Модель детекции: " + model));
        run.detector->setEnabled(true);
        const QList<Detection> found = run.run(filled(640, 480, c.colour));
        ASSERT_EQ(found.size(), 1);
        expectBox(found[0], 0.45, 0.45, 0.1, 0.1, c.label);
        EXPECT_FLOAT_EQ(found[0].confidence, 1.0f);
        EXPECT_TRUE(run.run(filled(640, 480, Qt::black)).isEmpty());
        // Green and blue choose class 9, which is never reported.
        EXPECT_TRUE(run.run(filled(640, 480, QColor(255, 255, 255))).isEmpty());
    }
}

// Which model a folder gives, and what a missing or broken one does.
TEST(Detector, ModelChoiceAndFailures) {
    enum Files { OnnxS = 1, OnnxN = 2, Cfg = 4, Weights = 8, BrokenS = 16, BrokenCfg = 32 };
    const struct {
        int files;
        bool loads;
        const char* line;  // "<level>|<text>", {folder} for the folder
    } cases[] = {
        {OnnxS | OnnxN | Cfg | Weights, true, "info|Модель детекции: {folder}/yolov5s.onnx"},
        {OnnxN | Cfg | Weights, true, "info|Модель детекции: {folder}/yolov5n.onnx"},
        {Cfg | Weights, true, "info|Модель детекции: yolov4-tiny (darknet)"},
        {Cfg, false, "warning|Модель не найдена в {folder}"},
        {Weights, false, "warning|Модель не найдена в {folder}"},
        {0, false, "warning|Модель не найдена в {folder}"},
        {BrokenS | OnnxN, false, "warning|Ошибка загрузки модели:"},
        {BrokenCfg | Weights, false, "warning|Ошибка загрузки модели:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        QTemporaryDir dir;
        const QString folder = dir.path();
        if (c.files & (Cfg | Weights | BrokenCfg)) {
            ASSERT_TRUE(testmodels::writeDarknetModel(folder));
        }
        if (!(c.files & (Cfg | BrokenCfg))) QFile::remove(folder + "/yolov4-tiny.cfg");
        if (!(c.files & Weights)) QFile::remove(folder + "/yolov4-tiny.weights");
        if (c.files & BrokenCfg) {
            QFile f(folder + "/yolov4-tiny.cfg");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("[convolutional]\nfilters=15\n");  // no [net] section
        }
        if (c.files & OnnxS) {
            ASSERT_TRUE(testmodels::writeOnnxModel(folder + "/yolov5s.onnx", OnnxLayout::Rows));
        }
        if (c.files & OnnxN) {
            ASSERT_TRUE(testmodels::writeOnnxModel(folder + "/yolov5n.onnx", OnnxLayout::Columns));
        }
        if (c.files & BrokenS) {
            QFile f(folder + "/yolov5s.onnx");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("not a model");
        }
        LogCapture log;
        Detector detector;
        EXPECT_EQ(detector.load(folder), c.loads);
        EXPECT_EQ(detector.isLoaded(), c.loads);
        const QString expected = QString::fromUtf8(c.line).replace("{folder}", folder);
        const QString wanted = "tarvex.main|" + expected;
        bool seen = false;
        for (const QString& line : log.lines()) seen |= line == wanted || (!c.loads && line.startsWith(wanted));
        EXPECT_TRUE(seen) << log.lines().join('\n').toStdString();
    }

    // A failed load leaves a loaded model in place.
    QTemporaryDir good, bad;
    ASSERT_TRUE(testmodels::writeDarknetModel(good.path()));
    DetectorRun run;
    ASSERT_TRUE(run.detector->load(good.path()));
    EXPECT_FALSE(run.detector->load(bad.path()));
    EXPECT_TRUE(run.detector->isLoaded());
    run.detector->setEnabled(true);
    const auto found = run.run(testmodels::darknetFrame(416, 416, {{4, 4, QColor(255, 255, 0)}}));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].label, "?") << "no names file";
}

// The names file: trimmed lines, blank ones left out; an empty file gives
// no names, so every label is "?".
TEST(Detector, NamesFile) {
    const struct {
        QStringList lines;
        int count;
        const char* label;
    } cases[] = {
        {{"  person ", "", "bicycle", "\t", " car\t"}, 3, "car"},
        {{}, 0, "?"},
        {{"person", "bicycle"}, 2, "?"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(testmodels::writeDarknetModel(dir.path()));
        ASSERT_TRUE(testmodels::writeNames(dir.path(), c.lines));
        LogCapture log;
        DetectorRun run;
        ASSERT_TRUE(run.detector->load(dir.path()));
        EXPECT_TRUE(log.has("tarvex.main", "info", QStringLiteral("Модель детекции загружена, классов: %1").arg(c.count)));
        run.detector->setEnabled(true);
        const auto found = run.run(testmodels::darknetFrame(416, 416, {{4, 4, QColor(255, 255, 0)}}));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0].label, c.label);
    }
}

// The hand-over: nothing while disabled; a null or narrow frame is taken
// but publishes nothing; a burst keeps at most one frame waiting, every
// frame taken is published once and the rest are dropped.
TEST(Detector, FrameHandOver) {
    QTemporaryDir dir;
    ASSERT_TRUE(testmodels::writeDarknetModel(dir.path()));
    ASSERT_TRUE(testmodels::writeNames(dir.path(), testmodels::cocoNames()));
    DetectorRun run;
    ASSERT_TRUE(run.detector->load(dir.path()));
    const QImage car = testmodels::darknetFrame(416, 416, {{4, 4, QColor(255, 255, 0)}});
    EXPECT_FALSE(run.detector->submit(car)) << "disabled";
    run.detector->setEnabled(true);

    ASSERT_EQ(run.run(car).size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.detector->submit(QImage()); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.detector->submit(filled(31, 400, Qt::yellow)); }, kWaitMs));
    EXPECT_TRUE(run.run(filled(416, 416, Qt::black)).isEmpty());
    // One snapshot per published frame: the car, then the empty frame; the
    // two skipped frames published nothing in between.
    const auto snapshots = run.snapshots();
    ASSERT_EQ(snapshots.size(), 2);
    EXPECT_EQ(snapshots[0].size(), 1);
    EXPECT_TRUE(snapshots[1].isEmpty());

    int taken = 0;
    for (int i = 0; i < 200; ++i) taken += run.detector->submit(car);
    EXPECT_GE(taken, 1);
    EXPECT_LT(taken, 200) << "a frame was waiting while the worker ran";
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.snapshots().size() == 2 + taken; }, kWaitMs));
    // Whatever else is still in the queue of events, nothing more arrives.
    EXPECT_TRUE(run.run(car).size() == 1);
    EXPECT_EQ(run.snapshots().size(), 2 + taken + 1);
}

// A network that fails on a frame (here: none loaded) publishes an empty
// list with a warning instead of ending the program from the worker.
TEST(Detector, FailingNetworkPublishesNothing) {
    LogCapture log;
    DetectorRun run;
    run.detector->setEnabled(true);
    EXPECT_TRUE(run.run(filled(640, 480, Qt::yellow)).isEmpty());
    bool warned = false;
    for (const QString& line : log.lines()) warned |= line.startsWith("tarvex.main|warning|Ошибка детекции:");
    EXPECT_TRUE(warned) << log.lines().join('\n').toStdString();
}

// Ending the detector with a frame in progress, or while it is being
// reloaded, ends its worker cleanly.
TEST(Detector, EndsWithAFrameInProgress) {
    QTemporaryDir dir;
    ASSERT_TRUE(testmodels::writeDarknetModel(dir.path()));
    const QImage car = testmodels::darknetFrame(640, 480, {{4, 4, QColor(255, 255, 0)}});
    for (int round = 0; round < 5; ++round) {
        Detector detector;
        ASSERT_TRUE(detector.load(dir.path()));
        detector.setEnabled(true);
        EXPECT_TRUE(detector.submit(car));
        if (round % 2) {
            ASSERT_TRUE(detector.load(dir.path()));  // reloaded while the worker may run
        }
    }
    Detector idle;
}

}  // namespace
