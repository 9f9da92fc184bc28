// The settings dialog as the station draws it, under the application's
// style sheet: the Save button in its own colour, a downward triangle in
// every combo box and a visible frame around an unchecked check box.
#include <QApplication>

#include "station/app/app_style.h"
#include "tests/station/ui/settings_fixture.h"
#include "tests/station/ui/widget_render.h"

namespace tarvex::test {
namespace {

const QColor kDialogBackground(0x1e, 0x21, 0x29);

int luminance(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

class SettingsLookTest : public SettingsFixture {
protected:
    void SetUp() override {
        savedSheet = qApp->styleSheet();
        qApp->setStyleSheet(applicationStyleSheet());
        SettingsFixture::SetUp();
    }
    void TearDown() override {
        SettingsFixture::TearDown();
        qApp->setStyleSheet(savedSheet);
    }

    // The dialog's pixels with the widget scrolled into sight, and where
    // the widget is on them.
    QImage pictureWith(SettingsDialog& d, QWidget* w, QRect* where) {
        if (QScrollArea* scroll = Dialog::contentScroll(d)) scroll->ensureWidgetVisible(w, 0, 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        *where = QRect(w->mapTo(&d, QPoint(0, 0)), w->size());
        return d.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }

    QString savedSheet;
};


TEST_F(SettingsLookTest, SaveButtonIsBlueWithWhiteText) {
    auto d = open();
    QPushButton* save = Dialog::saveButton(*d);
    ASSERT_TRUE(save->isEnabled());
    QRect r;
    const QImage img = pictureWith(*d, save, &r);
    const int area = r.width() * r.height();
    EXPECT_GT(countPixels(img, r, [](QRgb c) { return near(c, QColor(0x2f, 0x6f, 0xd0), 10); }), area / 2);
    EXPECT_GT(countPixels(img, r, [](QRgb c) { return isBright(c, 235); }), 20);
    // Cancel keeps the plain button colour.
    QRect cancel;
    const QImage again = pictureWith(*d, save->parentWidget()->findChildren<QPushButton*>().constLast(), &cancel);
    ASSERT_NE(cancel, r);
    EXPECT_EQ(countPixels(again, cancel, [](QRgb c) { return near(c, QColor(0x2f, 0x6f, 0xd0), 10); }), 0);
}

// The arrow: about 10 wide and 6 high, wide at the top and pointed at the
// bottom, near the box's right edge.
TEST_F(SettingsLookTest, EveryComboBoxShowsADownwardTriangle) {
    auto d = open();
    // Any pixel clearly lighter than the box's own background.
    const int field = luminance(QColor(0x2a, 0x2e, 0x38).rgb());
    const auto arrow = [field](QRgb c) { return luminance(c) >= field + 30; };
    const auto boxes = d->findChildren<QComboBox*>();
    ASSERT_EQ(boxes.size(), 10);
    for (QComboBox* box : boxes) {
        SCOPED_TRACE(box->currentText().toStdString());
        QRect r;
        const QImage img = pictureWith(*d, box, &r);
        const QRect dropDown(r.right() - 25, r.top(), 26, r.height());
        const QRect ink = inkBox(img, dropDown, arrow);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_GE(ink.width(), 9);
        EXPECT_LE(ink.width(), 11);
        EXPECT_GE(ink.height(), 4);
        EXPECT_LE(ink.height(), 7);
        const int top = countPixels(img, QRect(ink.left(), ink.top(), ink.width(), 1), arrow);
        const int bottom = countPixels(img, QRect(ink.left(), ink.bottom(), ink.width(), 1), arrow);
        EXPECT_GE(top, ink.width() - 2);
        EXPECT_LE(bottom, 3);
        // A triangle covers about half its box; a bar all of it.
        EXPECT_LT(countPixels(img, ink, arrow), ink.width() * ink.height() * 3 / 4);
        EXPECT_NEAR(r.right() - ink.right(), 9, 3);
    }
}

// Unchecked, the box is an outline with a dark inside; checked, it is
// filled blue with a white tick.
TEST_F(SettingsLookTest, CheckBoxesShowTheirBoxCheckedOrNot) {
    auto d = open();
    QCheckBox* off = Dialog::joystickFailsafeBox(*d);
    QCheckBox* on = Dialog::failsafeBox(*d);
    ASSERT_FALSE(off->isChecked());
    ASSERT_TRUE(on->isChecked());
    const int background = luminance(kDialogBackground.rgb());
    const auto frame = [background](QRgb c) { return luminance(c) >= background + 60; };

    QRect r;
    QImage img = pictureWith(*d, off, &r);
    const QRect indicator(r.left(), r.top(), 24, r.height());
    const QRect ring = inkBox(img, indicator, frame);
    ASSERT_FALSE(ring.isEmpty());
    EXPECT_GE(ring.width(), 13);
    EXPECT_LE(ring.width(), 20);
    EXPECT_GE(ring.height(), 13);
    EXPECT_LE(ring.height(), 20);
    // Every side of the square is drawn, and its inside stays dark.
    EXPECT_GE(countPixels(img, QRect(ring.left(), ring.center().y() - 3, 2, 7), frame), 7);
    EXPECT_GE(countPixels(img, QRect(ring.right() - 1, ring.center().y() - 3, 2, 7), frame), 7);
    EXPECT_GE(countPixels(img, QRect(ring.center().x() - 3, ring.top(), 7, 2), frame), 7);
    EXPECT_GE(countPixels(img, QRect(ring.center().x() - 3, ring.bottom() - 1, 7, 2), frame), 7);
    EXPECT_EQ(countPixels(img, ring.adjusted(4, 4, -4, -4), frame), 0);

    img = pictureWith(*d, on, &r);
    const QRect checked(r.left(), r.top(), 24, r.height());
    EXPECT_GT(countPixels(img, checked, [](QRgb c) { return near(c, QColor(0x2f, 0x6f, 0xd0), 12); }), 80);
    EXPECT_GT(countPixels(img, checked, [](QRgb c) { return isBright(c, 230); }), 8);
}

}  // namespace
}  // namespace tarvex::test
