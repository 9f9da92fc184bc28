// A label that paints its text as filled glyph outlines with a dark rim, so
// that it stays legible over any video picture. Every overlay and HUD
// readout uses it.
#pragma once

#include <QColor>
#include <QLabel>

class OutlinedLabel : public QLabel {
    Q_OBJECT
public:
    // White, bold 26 pixels, rim on, centred; translucent background. The
    // text is always shown as plain text.
    explicit OutlinedLabel(const QString& text = QString(), QWidget* parent = nullptr);

    // Fill colour of the glyphs; repaints.
    void setTextColor(const QColor& color);
    QColor textColor() const { return textColor_; }

    // Pixel size of the bold font, also given to the widget's font.
    void setFontSize(int pixels);
    int fontSize() const { return fontSize_; }

    // Whether the black rim is drawn; repaints.
    void setOutlineEnabled(bool enabled);
    bool outlineEnabled() const { return outlineEnabled_; }

    // Only the left flag matters: left-aligned text starts at x 0, anything
    // else is centred horizontally. The text is always centred vertically.
    void setAlignment(Qt::Alignment alignment);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor textColor_{255, 255, 255};
    int fontSize_ = 26;
    bool outlineEnabled_ = true;
    Qt::Alignment alignment_ = Qt::AlignCenter;
};
