// The outlined label as it is drawn: fill and rim colours, where the text
// sits for each alignment, and real Cyrillic glyphs from the installed font.
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "station/ui/outlined_label.h"
#include "tests/station/ui/widget_render.h"

namespace {

const QColor kMidGrey(128, 128, 128);
const QColor kFill(230, 40, 40);

// The label alone on a grey backdrop, 300 x 80.
QImage render(OutlinedLabel* label, const QColor& backdrop = kMidGrey) {
    auto* host = new Backdrop(backdrop, QSize(300, 80));
    label->resize(300, 80);
    host->hold(label);
    QImage img = host->picture();
    delete host;
    return img;
}

bool isFill(QRgb c) { return near(c, kFill, 40); }

TEST(OutlinedLabel, DefaultsAndSetters) {
    OutlinedLabel label(QStringLiteral("Пинг"));
    EXPECT_EQ(label.textColor(), QColor(255, 255, 255));
    EXPECT_EQ(label.fontSize(), 26);
    EXPECT_TRUE(label.outlineEnabled());
    EXPECT_TRUE(label.font().bold());
    EXPECT_EQ(label.font().pixelSize(), 26);
    EXPECT_TRUE(label.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(label.textFormat(), Qt::PlainText);

    label.setFontSize(19);
    EXPECT_EQ(label.fontSize(), 19);
    EXPECT_EQ(label.font().pixelSize(), 19);
    label.setTextColor(QColor(1, 2, 3));
    EXPECT_EQ(label.textColor(), QColor(1, 2, 3));
}

// Fill colour inside the glyphs; black only where the rim is drawn.
TEST(OutlinedLabel, FillAndRim) {
    for (bool outline : {true, false}) {
        SCOPED_TRACE(outline ? "rim on" : "rim off");
        auto* label = new OutlinedLabel(QStringLiteral("Запись"));
        label->setTextColor(kFill);
        label->setOutlineEnabled(outline);
        const QImage img = render(label);
        const int fill = countPixels(img, img.rect(), isFill);
        const int rim = countPixels(img, img.rect(), [](QRgb c) { return isDark(c, 20); });
        EXPECT_GT(fill, 150);
        if (outline)
            EXPECT_GT(rim, 100);
        else
            EXPECT_EQ(rim, 0);
        // Nothing but backdrop outside the text's own box.
        const QRect ink = inkBox(img, img.rect(), [](QRgb c) { return !near(c, kMidGrey, 6); });
        EXPECT_TRUE(img.rect().adjusted(0, 8, 0, -8).contains(ink)) << ink.y() << " " << ink.height();
    }
}

// Only the left flag moves the text; every other flag centres, and the text
// is always centred vertically.
TEST(OutlinedLabel, Alignment) {
    auto drawn = [](Qt::Alignment a) {
        auto* label = new OutlinedLabel(QStringLiteral("Пульт"));
        label->setTextColor(kFill);
        label->setAlignment(a);
        return render(label);
    };
    const QImage centred = drawn(Qt::AlignCenter);
    const QRect ink = inkBox(centred, centred.rect(), [](QRgb c) { return !near(c, kMidGrey, 6); });
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.left(), 300 - 1 - ink.right(), 4);
    EXPECT_NEAR(ink.center().y(), 40, 8);

    const struct {
        Qt::Alignment flags;
        bool left;
    } cases[] = {
        {Qt::AlignRight, false},
        {Qt::AlignRight | Qt::AlignTop, false},
        {Qt::AlignHCenter | Qt::AlignBottom, false},
        {Qt::AlignLeft, true},
        {Qt::AlignLeft | Qt::AlignBottom, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        const QImage img = drawn(c.flags);
        if (!c.left) {
            EXPECT_EQ(img, centred);
            continue;
        }
        const QRect leftInk = inkBox(img, img.rect(), [](QRgb p) { return !near(p, kMidGrey, 6); });
        EXPECT_LE(leftInk.left(), 2);  // the rim reaches 1.5 pixels left of x 0
        EXPECT_EQ(leftInk.top(), ink.top());
        EXPECT_EQ(leftInk.height(), ink.height());
    }
}

// The installed font has the Cyrillic letters the station writes, so the
// offscreen renders show letters rather than empty boxes.
TEST(OutlinedLabel, CyrillicGlyphs) {
    OutlinedLabel probe;
    const QFontMetrics fm(probe.font());
    for (QChar ch : QStringLiteral("АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя—°"))
        EXPECT_TRUE(fm.inFont(ch)) << int(ch.unicode());

    auto glyph = [](const QString& s) {
        auto* label = new OutlinedLabel(s);
        return render(label);
    };
    const QImage zhe = glyph(QStringLiteral("Ж")), de = glyph(QStringLiteral("Д")), sha = glyph(QStringLiteral("Ш"));
    EXPECT_NE(zhe, de);
    EXPECT_NE(de, sha);
    EXPECT_NE(zhe, sha);
}

}  // namespace
