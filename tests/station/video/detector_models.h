// Tiny YOLO-shaped networks that the detector tests write for themselves,
// so that loading, the forward pass and the box decoding run for real.
//
// Darknet (yolov4-tiny.cfg and .weights): 416 x 416 input, a 32 x 32 max
// pool down to 13 x 13 cells, a 1 x 1 convolution and a yolo layer with one
// 41.6-pixel anchor (a box a tenth of the frame) over ten classes. A cell
// holds an object where the frame is red; green makes it class 2 ("car"),
// blue class 0 ("person"), green and blue together class 9.
//
// ONNX: 640 x 640 input, a 1 x 1 convolution with stride 32 (20 x 20
// cells, each sampling one pixel), reshaped to one column or one row per
// cell. Every cell proposes the same box, centre (320, 320) and size
// 64 x 64 in input pixels; the scores come from the colour as above (the
// row layout's objectness from red).
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <vector>

namespace testmodels {

// The Darknet model's cells: 13 across and down.
inline constexpr int kDarknetCells = 13;

bool writeDarknetModel(const QString& folder);

enum class OnnxLayout {
    Columns,  // 1 x 84 x 400: centre, size, 80 class scores per column
    Rows,     // 1 x 400 x 85: centre, size, objectness, 80 class scores per row
};
bool writeOnnxModel(const QString& path, OnnxLayout layout);

// A names file of these lines.
bool writeNames(const QString& folder, const QStringList& lines);

// The COCO names, person to toothbrush.
QStringList cocoNames();

// A black ARGB32 frame with the given Darknet cells painted.
struct PaintedCell {
    int column, row;
    QColor colour;
};
QImage darknetFrame(int width, int height, const std::vector<PaintedCell>& cells);

}  // namespace testmodels
