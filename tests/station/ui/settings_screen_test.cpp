// The settings dialog on a screen of the size that TARVEX_TEST_SCREEN names
// (ctest gives the offscreen platform a screen of that size): once the
// board's documents have filled it, the dialog stays inside the screen's
// free area with room for a title bar, Save and Cancel are wholly in sight,
// and what does not fit scrolls above them.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QHostAddress>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QUdpSocket>

#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/ui/settings_dialog.h"
#include "tests/peers/board/settings_service.h"
#include "tests/station/ui/settings_test_access.h"

namespace {

using Dialog = SettingsDialogTestAccess;

constexpr quint64 kBoard = 0x0000a1b2c3d4e5f6ULL;
// A window system's title bar and frame.
constexpr int kTitleBar = 30;

// The part of the widget that can be seen in its window.
QRect shownPart(QWidget* w) { return w->visibleRegion().boundingRect(); }

TEST(SettingsDialogScreen, FitsTheScreenWithItsButtonsInSight) {
    const QString size = qEnvironmentVariable("TARVEX_TEST_SCREEN");
    ASSERT_FALSE(size.isEmpty()) << "run by ctest, which sets the screen";
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(QStringLiteral("%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height()), size);
    const QRect free = screen->availableGeometry();

    // The dialog's requests go to this socket instead of the link's bridge;
    // the board's answers are handed to the link's signal.
    QUdpSocket bridge;
    ASSERT_TRUE(bridge.bind(QHostAddress(QHostAddress::LocalHost), 0));
    LocalPorts ports = localPorts();
    ports.bridge = bridge.localPort();
    setLocalPorts(ports);
    SettingsDialog d(kBoard, nullptr);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d, 30000));
    OrvixLink* link = OrvixLink::instance();
    emit link->controlDatagramReceived(
        kBoard, QByteArray("OPTS") + QByteArray::fromStdString(orvix::test::SettingsService::defaultOptions()));
    emit link->controlDatagramReceived(
        kBoard, QByteArray("SETS") + QByteArray::fromStdString(orvix::test::SettingsService::defaultSettings("1.0.0")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Dialog::busy(d); }, 30000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    EXPECT_TRUE(free.contains(d.frameGeometry())) << d.frameGeometry().height() << " in " << free.height();
    EXPECT_LE(d.height() + kTitleBar, free.height());
    for (QPushButton* b : {Dialog::saveButton(d), d.findChildren<QPushButton*>().constLast()}) {
        SCOPED_TRACE(b->text().toStdString());
        ASSERT_TRUE(b->isVisible());
        EXPECT_EQ(shownPart(b), b->rect());
        EXPECT_TRUE(free.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size())));
    }

    QScrollArea* scroll = Dialog::contentScroll(d);
    ASSERT_NE(scroll, nullptr);
    QWidget* page = scroll->widget();
    // Nothing is cut at the side, and the whole page is reachable.
    EXPECT_GE(page->width(), page->sizeHint().width());
    QPushButton* reboot = Dialog::rebootButton(d);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    EXPECT_EQ(shownPart(reboot), reboot->rect());
    if (page->sizeHint().height() + 2 * kTitleBar + 60 < free.height()) {
        // Room enough: nothing scrolls.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(d.size(), d.sizeHint());
    } else {
        EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    }
}

}  // namespace
