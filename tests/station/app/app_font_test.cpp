// The application font chosen at start-up against the status bar's fixed
// label widths: every text the bar can show fits its label in that font,
// for each family the choice may land on.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QFontDatabase>
#include <QFontMetrics>

#include <gtest/gtest.h>

#include "station/app/app_style.h"
#include "station/ui/outlined_label.h"
#include "station/ui/status_bar.h"

namespace {

// Every label of the bar whose text is wider than its label, as
// "text (needed > width)"; the outline adds 1.5 pixels either side.
QStringList overflowing(const StatusBar& bar) {
    QStringList out;
    for (const OutlinedLabel* label : {bar.pingLabel(), bar.fpsLabel(), bar.cvLabel(), bar.joyLabel(),
                                       bar.hintLabel(), bar.recLabel(), bar.recTimeLabel()}) {
        QFont f = label->font();
        f.setBold(true);
        f.setPixelSize(19);
        const int needed = QFontMetrics(f).horizontalAdvance(label->text()) + 3;
        if (needed > label->width())
            out << QStringLiteral("%1 (%2 > %3)").arg(label->text()).arg(needed).arg(label->width());
    }
    return out;
}

// The bar in each of its states, widest texts included.
QStringList overflowingInEveryState() {
    QStringList out;
    StatusBar bar;
    auto check = [&] { out << overflowing(bar); };
    check();
    for (double ms : {0.0, 123.0, 999.0}) {
        bar.setPingValue(ms);
        check();
    }
    for (int fps : {0, 30, 60}) {
        bar.setFpsValue(fps);
        check();
    }
    for (const char* state : {"1", "x", "?", "0"}) {
        bar.setDetectionState(QString::fromLatin1(state));
        check();
    }
    for (bool on : {true, false}) {
        bar.setJoystickConnected(on);
        check();
    }
    bar.setRecording(true);
    check();
    // The widest texts at once, for a look (TARVEX_SCREENSHOT_DIR).
    const QString dir = qEnvironmentVariable("TARVEX_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        bar.setDetectionState(QStringLiteral("x"));
        bar.setPingValue(999);
        bar.resize(1000, 40);
        QImage picture(bar.size(), QImage::Format_ARGB32);
        picture.fill(QColor(29, 58, 92));
        bar.render(&picture);
        QDir().mkpath(dir);
        picture.save(dir + QStringLiteral("/status_bar_") + QApplication::font().family() + QStringLiteral(".png"));
    }
    bar.setRecording(false);
    out.removeDuplicates();
    return out;
}

TEST(ApplicationFont, TheChosenFontFitsEveryStatusText) {
    const QFont before = QApplication::font();
    const QString family = chooseApplicationFont(*qApp);
    // Installed by scripts/install-deps.sh: the choice lands on the first.
    EXPECT_EQ(family, QStringLiteral("Liberation Sans"));
    EXPECT_EQ(QApplication::font().family(), family);
    EXPECT_EQ(QApplication::font().pointSizeF(), before.pointSizeF());
    EXPECT_EQ(overflowingInEveryState(), QStringList());
    QApplication::setFont(before);
}

TEST(ApplicationFont, TheFallbackFitsTooAndTheUsualDefaultDoesNot) {
    const QFont before = QApplication::font();
    const struct {
        const char* family;
        bool fits;
    } cases[] = {{"DejaVu Sans Condensed", true}, {"DejaVu Sans", false}};
    for (const auto& c : cases) {
        const QString family = QString::fromLatin1(c.family);
        ASSERT_TRUE(QFontDatabase::families().contains(family)) << c.family;
        QFont f = before;
        f.setFamily(family);
        QApplication::setFont(f);
        EXPECT_EQ(overflowingInEveryState().isEmpty(), c.fits)
            << c.family << ": " << overflowingInEveryState().join(QStringLiteral(", ")).toStdString();
    }
    QApplication::setFont(before);
}

}  // namespace
