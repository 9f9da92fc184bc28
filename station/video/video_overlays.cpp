// The widgets placed over the video and the detection boxes drawn on it.
// Each placement keeps its overlay in place when the video area changes
// size; boxes are normalised to the frame and drawn in the rectangle the
// frame was drawn in.
#include <QBoxLayout>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

#include "station/video/video_widget.h"

namespace {

constexpr int kMargin = 12;
constexpr int kSpacing = 6;
constexpr int kCaptionWidth = 170;
constexpr int kCaptionHeight = 20;
// From a box's top edge up to its caption's top edge.
constexpr int kCaptionRise = 22;
constexpr float kConfident = 0.6f;
// Boxes come from the board: a coordinate far outside any screen is held
// here before it becomes an integer, so that no value can overflow one.
constexpr double kFarOutside = 1 << 24;

void adopt(QWidget* parent, QWidget* w) {
    // A new parent would hide a widget that is already ours.
    if (w->parentWidget() != parent) w->setParent(parent);
}

int truncated(double v) { return static_cast<int>(std::clamp(v, -kFarOutside, kFarOutside)); }

}  // namespace

void VideoWidget::buildOverlayLayout() {
    rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    rootLayout->setSpacing(kSpacing);
    topRow = new QHBoxLayout;
    topRow->addStretch();
    bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    bottomRow->addStretch();
    rootLayout->addLayout(topRow, 0);
    rootLayout->addStretch();
    rootLayout->addStretch();
    rootLayout->addLayout(bottomRow, 0);
}

void VideoWidget::addTopOverlay(QWidget* w) { topRow->addWidget(w, 0); }

void VideoWidget::addBottomOverlay(QWidget* w) {
    bottomRow->insertWidget(bottomRow->count() - 1, w, 0);
}

void VideoWidget::addCenterOverlay(QWidget* w) {
    centerOverlays.append(QPointer<QWidget>(w));
    adopt(this, w);
    w->resize(w->sizeHint());
    w->move((width() - w->width()) / 2, (height() - w->height()) / 2);
    w->raise();
}

void VideoWidget::addCornerOverlay(QWidget* w) {
    cornerOverlays.append(QPointer<QWidget>(w));
    adopt(this, w);
    w->raise();
    positionCornerOverlays();
}

void VideoWidget::positionCornerOverlays() {
    int y = height() - kMargin;
    for (auto it = cornerOverlays.crbegin(); it != cornerOverlays.crend(); ++it) {
        QWidget* w = *it;
        if (!w) continue;
        y -= w->height();
        w->move(width() - w->width() - kMargin, y);
        y -= kMargin;
    }
}

void VideoWidget::addMavHudOverlay(QWidget* w) {
    hudOverlay = w;
    adopt(this, w);
    w->setGeometry(0, 0, width(), height());
    w->raise();
}

void VideoWidget::addLevelOverlay(QWidget* w) {
    levelOverlay = w;
    adopt(this, w);
    w->setGeometry(0, 0, width(), height());
    w->lower();
}

void VideoWidget::addTopCenterOverlay(QWidget* w) {
    topCenterOverlay = w;
    adopt(this, w);
    w->raise();
    if (width() > 0) w->move((width() - w->width()) / 2, topInset + kMargin);
}

void VideoWidget::setTopInset(int n) {
    topInset = n;
    rootLayout->setContentsMargins(kMargin, n + kMargin, kMargin, kMargin);
    if (topCenterOverlay && width() > 0)
        topCenterOverlay->move((width() - topCenterOverlay->width()) / 2, n + kMargin);
}

void VideoWidget::setDetections(const QList<Detection>& list) {
    {
        QMutexLocker lock(&detectionsMutex);
        detections = list;
    }
    update();
}

void VideoWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (const QPointer<QWidget>& w : centerOverlays) {
        if (w) w->move((width() - w->width()) / 2, (height() - w->height()) / 2);
    }
    if (!cornerOverlays.isEmpty()) positionCornerOverlays();
    if (hudOverlay) hudOverlay->setGeometry(0, 0, width(), height());
    if (levelOverlay) levelOverlay->setGeometry(0, 0, width(), height());
    if (topCenterOverlay)
        topCenterOverlay->move((width() - topCenterOverlay->width()) / 2, topInset + kMargin);
}

void VideoWidget::drawDetections(QPainter& painter, int ox, int oy, int sw, int sh) {
    QList<Detection> boxes;
    {
        QMutexLocker lock(&detectionsMutex);
        boxes = detections;
    }
    if (boxes.isEmpty()) return;

    QFont font = painter.font();
    font.setPixelSize(14);
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.setBrush(Qt::NoBrush);
    for (const Detection& d : boxes) {
        const QRectF& b = d.box;
        if (!std::isfinite(b.x()) || !std::isfinite(b.y()) || !std::isfinite(b.width()) ||
            !std::isfinite(b.height()) || !std::isfinite(d.confidence))
            continue;
        const QRect box(ox + truncated(double(sw) * b.x()), oy + truncated(double(sh) * b.y()),
                        truncated(b.width() * sw), truncated(b.height() * sh));
        const QColor color =
            d.confidence > kConfident ? QColor(90, 200, 90) : QColor(220, 180, 60);
        painter.setPen(QPen(QBrush(color), 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRect(box);

        const int percent = truncated(double(d.confidence * 100.0f) + 0.5);
        // Both values in one pass: a label holding "%2" stays as it is.
        const QString caption = QStringLiteral("%1 %2%").arg(d.label, QString::number(percent));
        const QRect captionBox(box.x(), box.y() - kCaptionRise, kCaptionWidth, kCaptionHeight);
        painter.fillRect(captionBox, color);
        painter.setPen(Qt::black);
        painter.drawText(captionBox, Qt::AlignCenter, caption);
        painter.setBrush(Qt::NoBrush);
    }
}
