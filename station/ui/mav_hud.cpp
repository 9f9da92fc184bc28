/*
 * Holds two text readouts over the video area and moves them aside for registered sibling widgets.
 * New telemetry, a resize of the HUD and a move or resize of a watched sibling lead to
 * placeLabels(), which puts both labels at their nominal spots and then pushes them left where
 * needed. Because each pass starts from the nominal spots, a label returns to its place once the
 * obstacle has gone.
 */
#include "station/ui/mav_hud.h"

#include <QEvent>
#include <QFontMetrics>

#include "station/ui/outlined_label.h"

namespace {

// The gap kept between a readout and a widget it keeps clear of.
constexpr int kClearance = 12;

OutlinedLabel* makeReadout(const QString& text, const QColor& color, QWidget* parent) {
    auto* label = new OutlinedLabel(text, parent);
    label->setTextColor(color);
    label->setFontSize(23);
    label->setOutlineEnabled(false);
    label->setAlignment(Qt::AlignLeft);
    return label;
}

// Measures with the bold 23-pixel font the label paints with, so the box follows the text. In a
// 1000-pixel-wide area a label 100 wide at fx 0.17 starts at 170 - 50 = 120.
void place(OutlinedLabel* label, const QSize& area, double fx) {
    QFont f = label->font();
    f.setBold(true);
    f.setPixelSize(23);
    const QFontMetrics fm(f);
    const int w = fm.horizontalAdvance(label->text()) + 4;
    const int hh = fm.height() + 6;
    label->resize(w, hh);
    label->move(static_cast<int>(area.width() * fx - w / 2), static_cast<int>(area.height() * 0.857 - hh / 2));
}

}  // namespace

MavHud::MavHud(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    gpsLabel_ = makeReadout(QStringLiteral("GPS: —"), QColor(200, 205, 215, 179), this);
    batteryLabel_ = makeReadout(QStringLiteral("Bat1: —"), QColor(255, 255, 255, 179), this);
}

void MavHud::setTelemetry(const MavTelemetry& t) {
    gpsLabel_->setText(QStringLiteral("GPS: %1").arg(gpsFixName(t.gpsFixType)));
    batteryLabel_->setText(QStringLiteral("Bat1: %1 В").arg(t.batteryVoltage, 0, 'f', 2));
    placeLabels();
}

void MavHud::placeLabels() {
    place(batteryLabel_, size(), 0.17);
    place(gpsLabel_, size(), 0.823);
    keepClear(batteryLabel_);
    keepClear(gpsLabel_);
}

void MavHud::keepClearOf(QWidget* sibling) {
    keptClear_.append(QPointer<QWidget>(sibling));
    sibling->installEventFilter(this);
    // The sibling may already lie over a readout, and no move event would tell of that.
    placeLabels();
}

// With an obstacle at x 800 the room starts at 788, and a label 100 wide goes to 688, its last
// pixel just outside. Each move goes strictly left, so the repetition ends.
void MavHud::keepClear(OutlinedLabel* label) {
    // Checked again after every move: moving away from one widget may
    // bring the label onto another one further left.
    for (bool moved = true; moved;) {
        moved = false;
        for (const QPointer<QWidget>& w : keptClear_) {
            // The pointer turns null when the sibling is destroyed. mapFromParent() takes
            // coordinates of the HUD's own parent, so a widget under another parent cannot be
            // compared.
            if (!w || w->parentWidget() != parentWidget()) continue;
            const QRect obstacle(mapFromParent(w->pos()), w->size());
            const QRect room = obstacle.adjusted(-kClearance, -kClearance, kClearance, kClearance);
            if (!room.intersects(label->geometry())) continue;
            label->move(room.left() - label->width(), label->y());
            moved = true;
        }
        if (label->x() < 0) break;  // no room left of it: stays as far left as it went
    }
}

bool MavHud::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) placeLabels();
    return QWidget::eventFilter(watched, event);
}

void MavHud::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLabels();
}
