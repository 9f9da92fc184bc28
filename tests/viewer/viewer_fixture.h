// The viewer's window on a folder of logs written by the station's writer,
// offscreen, with the program's style sheet, and a playback clock the test
// moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

#include "tests/station/ui/widget_render.h"
#include "tests/viewer/station_log.h"
#include "viewer/sticks_view.h"
#include "viewer/telem_window.h"
#include "viewer/timeline.h"
#include "viewer/viewer_style.h"

namespace tarvex::viewer_test {

// The window's colours.
inline const QColor kBlue(0x3a, 0x9b, 0xdc);
inline const QColor kRed(0xe5, 0x53, 0x4b);
inline const QColor kAmber(0xd9, 0xb4, 0x4a);
inline const QColor kGreen(0x6c, 0xc5, 0x70);
inline const QColor kLight(0xe8, 0xe8, 0xe8);

inline constexpr quint32 kTen = 10 * 3600 * 1000;  // 10:00:00.000
inline constexpr quint32 kDay = 24 * 3600 * 1000;

// A log file name of the station's form, the n-th second after 09:30:00.
inline QString logName(int n) {
    return QStringLiteral("telem_2026-12-14_09-30-%1.tlog").arg(n, 2, 10, QLatin1Char('0'));
}

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appDir.isValid());
        qApp->setStyleSheet(viewerStyleSheet());
    }

    // Writes the steps through the station's writer, lets `mutate` change
    // the bytes, and puts the file into the folder as `name`.
    QString addLog(const QString& name, const std::vector<LogStep>& steps,
                   const std::function<void(StationLog&)>& mutate = {}) {
        StationLog log;
        QString error;
        if (!writeStationLog(steps, log, error)) {
            ADD_FAILURE() << error.toStdString();
            return QString();
        }
        if (mutate) mutate(log);
        const QString path = installLog(appDir.path(), name, log.bytes);
        EXPECT_FALSE(path.isEmpty()) << name.toStdString();
        return path;
    }

    // The window on the folder, shown; playback follows `fakeNow`.
    void open() {
        window = std::make_unique<TelemWindow>(appDir.path());
        window->setClock([this] { return fakeNow; });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 30000));
    }

    template <typename T>
    T* child(const char* name) const {
        T* w = window->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLabel* label(const char* name) const { return child<QLabel>(name); }
    QString text(const char* name) const { return label(name)->text(); }
    QComboBox* logCombo() const { return child<QComboBox>("logCombo"); }
    QComboBox* speedCombo() const { return child<QComboBox>("speedCombo"); }
    QPushButton* playButton() const { return child<QPushButton>("playButton"); }
    Timeline* timeline() const { return child<Timeline>("timeline"); }
    SticksView* sticks() const { return child<SticksView>("sticksView"); }

    // What the window shows of one of its widgets (the whole window by
    // default), with the page behind it, once the layout has followed the
    // latest texts.
    QImage picture(QWidget* w = nullptr) const {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QRect area = w == nullptr ? window->rect() : QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size());
        return window->grab(area).toImage().convertToFormat(QImage::Format_ARGB32);
    }

    QTemporaryDir appDir;
    std::unique_ptr<TelemWindow> window;
    qint64 fakeNow = 1000000;
};

// Pixels of the region within tolerance of the colour.
inline int countNear(const QImage& img, const QRect& region, const QColor& colour, int tolerance = 24) {
    return countPixels(img, region, [&](QRgb c) { return near(c, colour, tolerance); });
}

}  // namespace tarvex::viewer_test
