/*
 * Builds tiny detector networks by hand, as Darknet and ONNX files, whose detections follow
 * directly from the colour of each grid cell, along with a class name file and frames to feed
 * them. Both writers start from a list of per-channel linear filters, sharing one table of class
 * logits, and lay it out as biases and weights. The ONNX file is assembled from nested protocol
 * buffers messages, innermost first, while the Darknet one is a text configuration plus a flat
 * binary.
 */
#include "tests/station/video/detector_models.h"

#include <QDir>
#include <QFile>
#include <QPainter>

#include <cstdint>
#include <cstring>
#include <string>

namespace testmodels {

namespace {

// Logits of one output filter as bias + weights on red, green and blue.
struct Filter {
    // The tables below fill this by position, so the order of the fields matters.
    float bias, red, green, blue;
};

// The class logits shared by both networks: class 2 from green, class 0
// from blue, class 9 when both are there; every other class far below.
Filter classFilter(int index) {
    // With channels from 0 to 1, pure green gives class 2 a logit of -10 + 20 = 10 and class 9
    // only -5. Green and blue together give classes 0 and 2 a logit of 5 each and class 9 a logit
    // of 10, so class 9 wins.
    switch (index) {
    case 0: return {-10, 0, -5, 20};
    case 2: return {-10, 0, 20, -5};
    case 9: return {-20, 0, 15, 15};
    default: return {-20, 0, 0, 0};
    }
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A short write counts as failure. The folder must already exist, since opening a file does
    // not create it.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

template <typename T>
void append(QByteArray& out, T value) {
    // Copies the value's memory, so the width of T and the host's byte order decide what lands in
    // the file; callers name the integer type for that reason.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// --- a minimal protocol buffers writer, enough for an ONNX model ---

void varint(QByteArray& out, std::uint64_t v) {
    // Seven bits go out per byte, lowest first, with the high bit set while more follow: 640
    // becomes 0x80 0x05.
    while (v >= 0x80) {
        out.append(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.append(static_cast<char>(v));
}
void intField(QByteArray& out, int field, std::int64_t v) {
    // The tag is the field number shifted by three, with wire type 0 for a varint; field 20 gives
    // 160, itself written as two bytes.
    varint(out, static_cast<std::uint64_t>(field) << 3);
    varint(out, static_cast<std::uint64_t>(v));
}
// Wire type 2 puts the length before the content, so a nested message has to be complete before it
// is added to its parent.
void bytesField(QByteArray& out, int field, const QByteArray& bytes) {
    varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    varint(out, static_cast<std::uint64_t>(bytes.size()));
    out.append(bytes);
}

// The product of dims must equal the number of values, as nothing here compares them. The values
// go in as raw bytes, which ONNX defines as little-endian.
QByteArray floatTensor(const char* name, const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
    QByteArray t;
    for (std::int64_t d : dims) intField(t, 1, d);
    intField(t, 2, 1);  // FLOAT
    bytesField(t, 8, name);
    bytesField(t, 9, QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(float))));
    return t;
}
QByteArray int64Tensor(const char* name, const std::vector<std::int64_t>& values) {
    QByteArray t;
    intField(t, 1, static_cast<std::int64_t>(values.size()));
    intField(t, 2, 7);  // INT64
    bytesField(t, 8, name);
    bytesField(t, 9,
               QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(std::int64_t))));
    return t;
}
QByteArray intsAttribute(const char* name, const std::vector<std::int64_t>& values) {
    QByteArray a;
    bytesField(a, 1, name);
    for (std::int64_t v : values) intField(a, 8, v);
    intField(a, 20, 7);  // INTS
    return a;
}
QByteArray node(const char* op, const std::vector<const char*>& inputs, const char* output,
                const std::vector<QByteArray>& attributes = {}) {
    QByteArray n;
    // Inputs are positional: for Conv they are the image, the weights and the bias, in that order.
    for (const char* i : inputs) bytesField(n, 1, i);
    bytesField(n, 2, output);
    // Output names are unique within the graph, so names built from them, such as "Conv_cells",
    // are too.
    bytesField(n, 3, QByteArray(op) + "_" + output);
    bytesField(n, 4, op);
    for (const QByteArray& a : attributes) bytesField(n, 5, a);
    return n;
}
// Wraps from the inside out: each dimension into the shape, the shape into the tensor type, that
// into the type, and the type next to the name.
QByteArray valueInfo(const char* name, const std::vector<std::int64_t>& dims) {
    QByteArray shape;
    for (std::int64_t d : dims) {
        QByteArray dim;
        intField(dim, 1, d);
        bytesField(shape, 1, dim);
    }
    QByteArray tensorType;
    intField(tensorType, 1, 1);  // FLOAT
    bytesField(tensorType, 2, shape);
    QByteArray type;
    bytesField(type, 1, tensorType);
    QByteArray info;
    bytesField(info, 1, name);
    bytesField(info, 2, type);
    return info;
}

}  // namespace

bool writeDarknetModel(const QString& folder) {
    constexpr int kClasses = 10;
    // The pooling takes each channel's maximum over 32 x 32 pixels, turning 416 pixels into 13
    // cells a side. The convolution needs 15 filters: 4 for the box, 1 for objectness and 10
    // classes.
    const QByteArray cfg =
        "[net]\nwidth=416\nheight=416\nchannels=3\n\n"
        "[maxpool]\nsize=32\nstride=32\npadding=0\n\n"
        "[convolutional]\nfilters=15\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
        "[yolo]\nmask=0\nanchors=41.6,41.6\nclasses=10\nnum=1\n";
    // Filters: x and y offsets (centred), width and height (the anchor),
    // objectness from red, then the class logits.
    std::vector<Filter> filters = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {-10, 20, 0, 0}};
    // Brings the list to 15 filters, which must match the configuration, because the weights file
    // does not state its own layout.
    for (int k = 0; k < kClasses; ++k) filters.push_back(classFilter(k));
    QByteArray weights;
    append<std::int32_t>(weights, 0);  // major
    append<std::int32_t>(weights, 2);  // minor: "seen" is 64-bit
    append<std::int32_t>(weights, 0);  // revision
    append<std::int64_t>(weights, 0);  // images seen
    // Darknet stores all biases of a convolution before its weights, and the weights filter by
    // filter; without batch normalisation nothing comes between them.
    for (const Filter& f : filters) append(weights, f.bias);
    for (const Filter& f : filters) {
        append(weights, f.red);
        append(weights, f.green);
        append(weights, f.blue);
    }
    return writeFile(folder + "/yolov4-tiny.cfg", cfg) && writeFile(folder + "/yolov4-tiny.weights", weights);
}

// A 1 x 1 kernel with stride 32 reads just the top left pixel of each 32 x 32 block, so 640 pixels
// give 20 cells a side and 400 in all. The rows layout has 85 values per cell, including
// objectness; the other has 84 without it.
bool writeOnnxModel(const QString& path, OnnxLayout layout) {
    constexpr int kClasses = 80;
    const bool rows = layout == OnnxLayout::Rows;
    // Box rows: a constant centre (320, 320) and size 64 x 64.
    std::vector<Filter> filters = {{320, 0, 0, 0}, {320, 0, 0, 0}, {64, 0, 0, 0}, {64, 0, 0, 0}};
    // Scores are used as they are here: objectness 1 from red (else -0.5),
    // class scores of 1 for the colours that choose them.
    if (rows) filters.push_back({-0.5f, 1.5f, 0, 0});
    for (int k = 0; k < kClasses; ++k) {
        const Filter logit = classFilter(k);
        // Turns logits into plain scores: class 2 gets bias 0 and green 20 / 20 = 1, while classes
        // with a bias of -20 start at -1.
        filters.push_back({logit.bias > -15 ? 0.0f : -1.0f, 0, logit.green / 20, logit.blue / 20});
    }
    // The scaled logits would give class 9 only -1 + 0.75 + 0.75 = 0.5 on green and blue, below
    // the 0.75 of classes 0 and 2. The index skips the box values and, with rows, objectness.
    filters[rows ? 5 + 9 : 4 + 9] = {-1, 0, 1, 1};  // class 9: 1 with green and blue
    const auto channels = static_cast<std::int64_t>(filters.size());
    std::vector<float> weight, bias;
    for (const Filter& f : filters) {
        weight.insert(weight.end(), {f.red, f.green, f.blue});
        bias.push_back(f.bias);
    }

    QByteArray graph;
    bytesField(graph, 1,
               node("Conv", {"images", "w", "b"}, "cells",
                    {intsAttribute("kernel_shape", {1, 1}), intsAttribute("strides", {32, 32})}));
    // Flattens the 20 x 20 grid to 400 columns. Nodes are added in the order they run, as ONNX
    // requires each input to be produced earlier.
    bytesField(graph, 1, node("Reshape", {"cells", "shape"}, rows ? "columns" : "output"));
    if (rows) bytesField(graph, 1, node("Transpose", {"columns"}, "output", {intsAttribute("perm", {0, 2, 1})}));
    bytesField(graph, 2, "tiny_yolo");
    bytesField(graph, 5, floatTensor("w", {channels, 3, 1, 1}, weight));
    bytesField(graph, 5, floatTensor("b", {channels}, bias));
    bytesField(graph, 5, int64Tensor("shape", {1, channels, 400}));
    bytesField(graph, 11, valueInfo("images", {1, 3, 640, 640}));
    bytesField(graph, 12, valueInfo("output", rows ? std::vector<std::int64_t>{1, 400, channels}
                                                  : std::vector<std::int64_t>{1, channels, 400}));
    QByteArray opset;
    bytesField(opset, 1, "");
    intField(opset, 2, 11);
    QByteArray model;
    intField(model, 1, 7);  // IR version
    bytesField(model, 2, "tarvex-tests");
    bytesField(model, 7, graph);
    bytesField(model, 8, opset);
    return writeFile(path, model);
}

bool writeNames(const QString& folder, const QStringList& lines) {
    // A line's position is its class number, so the order of lines has to be kept.
    return writeFile(folder + "/coco.names", lines.join('\n').toUtf8());
}

QStringList cocoNames() {
    // The index is the class number: the 80 entries match the ONNX model's classes, and 0, 2 and
    // 9, which the filters respond to, are person, car and traffic light.
    return {"person",        "bicycle",      "car",          "motorcycle",    "airplane",     "bus",
            "train",         "truck",        "boat",         "traffic light", "fire hydrant", "stop sign",
            "parking meter", "bench",        "bird",         "cat",           "dog",          "horse",
            "sheep",         "cow",          "elephant",     "bear",          "zebra",        "giraffe",
            "backpack",      "umbrella",     "handbag",      "tie",           "suitcase",     "frisbee",
            "skis",          "snowboard",    "sports ball",  "kite",          "baseball bat", "baseball glove",
            "skateboard",    "surfboard",    "tennis racket", "bottle",       "wine glass",   "cup",
            "fork",          "knife",        "spoon",        "bowl",          "banana",       "apple",
            "sandwich",      "orange",       "broccoli",     "carrot",        "hot dog",      "pizza",
            "donut",         "cake",         "chair",        "couch",         "potted plant", "bed",
            "dining table",  "toilet",       "tv",           "laptop",        "mouse",        "remote",
            "keyboard",      "cell phone",   "microwave",    "oven",          "toaster",      "sink",
            "refrigerator",  "book",         "clock",        "vase",          "scissors",     "teddy bear",
            "hair drier",    "toothbrush"};
}

QImage darknetFrame(int width, int height, const std::vector<PaintedCell>& cells) {
    QImage frame(width, height, QImage::Format_ARGB32);
    // A new QImage is uninitialised; black also keeps the objectness logit of unpainted cells at
    // -10.
    frame.fill(Qt::black);
    QPainter p(&frame);
    for (const PaintedCell& c : cells) {
        // The middle half of the cell, clear of its edges, which the
        // stretch to the network's input blurs.
        const double cw = double(width) / kDarknetCells, ch = double(height) / kDarknetCells;
        // Column 3 is painted from 3.25 to 3.75 cell widths. Cells scale with the frame, so a
        // frame of any shape still lines up once stretched to the square input.
        p.fillRect(QRectF((c.column + 0.25) * cw, (c.row + 0.25) * ch, cw / 2, ch / 2), c.colour);
    }
    return frame;
}

}  // namespace testmodels
