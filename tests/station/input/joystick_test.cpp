// The joystick over the scripted hidapi stand-in: report layouts and
// scaling, the scan and its rate limit, the hand-over between an old reader
// and a new device, unplugging and broken reads, and the order in which the
// handler ends its threads and releases hidapi.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "station/input/joystick_handler.h"
#include "tests/station/input/fake_hidapi/fake_hidapi.h"
#include "tests/station/base/log_capture.h"
#include "tests/station/base/qt_printers.h"

namespace {

using Report = std::vector<std::uint8_t>;

constexpr qint64 kT0 = 1'700'000'000'000;
constexpr int kWaitMs = 20000;

JoystickChannels channelsOf(std::initializer_list<int> leading) {
    JoystickChannels c = unsetChannels();
    int i = 0;
    for (int v : leading) c[i++] = static_cast<qint16>(v);
    return c;
}

// A generic report whose axes carry the given raw 11-bit values.
Report genericReport(const std::vector<int>& raws) {
    Report r(3, 0xA5);  // bytes 0..2 are not axes
    for (int raw : raws) {
        r.push_back(static_cast<std::uint8_t>(raw & 0xFF));
        r.push_back(static_cast<std::uint8_t>(raw >> 8));
    }
    return r;
}

class JoystickTest : public ::testing::Test {
protected:
    void SetUp() override { fakehid::reset(); }

    // A handler on the test's clock.
    std::unique_ptr<JoystickHandler> makeHandler() {
        auto h = std::make_unique<JoystickHandler>();
        h->setClock([this] { return now; });
        return h;
    }

    static bool connectWithin(JoystickHandler& h) {
        return QTest::qWaitFor([&] { return h.isConnected(); }, kWaitMs);
    }

    static QThread* readerOf(JoystickHandler& h) { return h.findChild<QThread*>(); }

    qint64 now = kT0;
};

TEST(JoystickReports, AxisScaling) {
    const struct {
        unsigned char low, high;
        int expected;
    } cases[] = {
        {0x00, 0x04, 0},     {0xFF, 0x07, 32767}, {0x00, 0x00, -32767}, {0x00, 0xFC, 0},
        {0xFF, 0xFF, 32767}, {0x01, 0x04, 32},    {0xFF, 0x03, -32},    {0x00, 0x02, -16399},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scaleAxisBytes(c.low, c.high), c.expected) << int(c.low) << " " << int(c.high);
        EXPECT_EQ(JoystickHandler::scaleAxis(c.low, c.high), c.expected);
    }
}

TEST(JoystickReports, CrsfRangeAndSwitches) {
    const struct {
        int value;
        int crsf;
    } cases[] = {{-32768, 172}, {-32767, 172}, {0, 991}, {32767, 1811}, {16384, 1401}};
    for (const auto& c : cases) {
        EXPECT_EQ(JoystickHandler::mapToCrsfRange(static_cast<short>(c.value)), c.crsf) << c.value;
        EXPECT_EQ(crsfChannelValue(static_cast<qint16>(c.value)), c.crsf);
    }
    const std::array<qint16, 4> some = {32767, -32767, 32767, -32767};
    EXPECT_EQ(JoystickHandler::getButtonValues(0xF5), some);  // bits 4..7 not looked at
    const std::array<qint16, 4> none = {-32767, -32767, -32767, -32767};
    EXPECT_EQ(JoystickHandler::getButtonValues(0x00), none);
}

TEST(JoystickReports, Layouts) {
    Report full(64);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto axis = [&](std::size_t lowAt) { return scaleAxisBytes(full[lowAt], full[lowAt + 1]); };
    const auto sw = [](std::uint8_t bits, int j) { return (bits >> j) & 1 ? 32767 : -32767; };

    // Generic: axes from byte 3 on, while both bytes are there.
    for (int n : {0, 1, 4, 5, 6, 7, 34, 35, 64}) {
        const JoystickChannels c = decodeGenericReport(full.data(), n);
        for (int i = 0; i < 16; ++i) {
            const bool present = 4 + 2 * i < n;
            EXPECT_EQ(c[i], present ? axis(3 + 2 * i) : -32767) << "n " << n << " channel " << i;
        }
    }

    // CRSF joystick: min(10, n / 2) axes from byte 0, then the switches of
    // the last byte; nothing at all for one or two bytes.
    for (int n : {1, 2}) {
        JoystickChannels c = channelsOf({5});
        EXPECT_FALSE(decodeCrsfJoystickReport(full.data(), n, c));
        EXPECT_EQ(c, channelsOf({5}));
    }
    for (int n : {3, 8, 19, 20, 21, 64}) {
        JoystickChannels c;
        ASSERT_TRUE(decodeCrsfJoystickReport(full.data(), n, c));
        const int axes = std::min(10, n / 2);
        for (int k = 0; k < axes; ++k) EXPECT_EQ(c[k], axis(2 * k)) << "n " << n << " axis " << k;
        for (int j = 0; j < 4; ++j) EXPECT_EQ(c[axes + j], sw(full[n - 1], j)) << "n " << n << " switch " << j;
        for (int i = axes + 4; i < 16; ++i) EXPECT_EQ(c[i], -32767) << "n " << n;
    }
}

// Reports read off a device reach the channels with the layout its name
// chooses: only the exact name "CrsfJoystick" is read as the RC-style one.
TEST_F(JoystickTest, ReportsReachTheChannelsByLayout) {
    const Report report = {0x00, 0x04, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x04, 0x05};
    JoystickChannels generic = decodeGenericReport(report.data(), int(report.size()));
    JoystickChannels crsf;
    ASSERT_TRUE(decodeCrsfJoystickReport(report.data(), int(report.size()), crsf));
    const struct {
        const wchar_t* product;
        JoystickChannels expected;
    } cases[] = {{L"CrsfJoystick", crsf}, {L"CRSFJOYSTICK", generic}, {L"Tarvex Test Joystick", generic}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromWCharArray(c.product).toStdString());
        fakehid::reset();
        fakehid::plug({.path = "/dev/hidraw0", .product = c.product});
        auto h = makeHandler();
        h->initJoystick();
        ASSERT_TRUE(connectWithin(*h));
        EXPECT_FALSE(h->hasData());
        EXPECT_EQ(h->getState(), unsetChannels());
        fakehid::sendReport("/dev/hidraw0", report);
        EXPECT_TRUE(QTest::qWaitFor([&] { return h->getState() == c.expected; }, kWaitMs));
        EXPECT_TRUE(h->hasData());
        EXPECT_EQ(h->productName(), QString::fromWCharArray(c.product));
    }
}

// Short reports: a CRSF-joystick report of one or two bytes changes
// nothing, a generic one of four bytes or fewer unsets every channel.
TEST_F(JoystickTest, ShortReports) {
    fakehid::plug({.path = "/dev/hidraw1", .product = L"CrsfJoystick"});
    fakehid::plug({.path = "/dev/hidraw2", .product = L"Generic Joystick"});
    {
        auto h = makeHandler();
        h->initJoystick();
        ASSERT_TRUE(connectWithin(*h));
        ASSERT_EQ(h->productName(), "CrsfJoystick");
        fakehid::sendReport("/dev/hidraw1", {0x00});
        fakehid::sendReport("/dev/hidraw1", {0x00, 0x04});
        fakehid::sendReport("/dev/hidraw1", {0x00, 0x04, 0x01});
        ASSERT_TRUE(QTest::qWaitFor([&] { return h->hasData(); }, kWaitMs));
        EXPECT_EQ(h->getState(), channelsOf({0, 32767, -32767, -32767, -32767}));
    }
    fakehid::unplug("/dev/hidraw1");
    auto h = makeHandler();
    h->initJoystick();
    ASSERT_TRUE(connectWithin(*h));
    ASSERT_EQ(h->productName(), "Generic Joystick");
    fakehid::sendReport("/dev/hidraw2", genericReport({1024, 2047}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return h->getState() == channelsOf({0, 32767}); }, kWaitMs));
    fakehid::sendReport("/dev/hidraw2", {0x01, 0x02, 0x03, 0x04});
    EXPECT_TRUE(QTest::qWaitFor([&] { return h->getState() == unsetChannels(); }, kWaitMs));
    EXPECT_TRUE(h->hasData());
}

// The scan takes the first device whose product string holds "Joystick" in
// any case and that opens; one that does not open is logged and passed by.
TEST_F(JoystickTest, ScanChoosesTheFirstJoystickThatOpens) {
    LogCapture log;
    fakehid::plug({.path = "/dev/hidraw0", .product = L"USB Keyboard"});
    fakehid::plug({.path = "/dev/hidraw1", .product = L""});
    fakehid::plug({.path = "/dev/hidraw2", .product = L"Locked joystick", .refuseOpen = true});
    fakehid::plug({.path = "/dev/hidraw3", .product = L"Second JOYSTICK"});
    fakehid::plug({.path = "/dev/hidraw4", .product = L"Third Joystick"});
    auto h = makeHandler();
    QSignalSpy connected(h.get(), &JoystickHandler::joystickConnected);
    h->initJoystick();
    ASSERT_TRUE(connected.wait(kWaitMs));
    EXPECT_EQ(connected.count(), 1);
    EXPECT_EQ(connected.at(0).at(0).toString(), "Second JOYSTICK");
    EXPECT_TRUE(h->isConnected());
    EXPECT_EQ(fakehid::openHandles("/dev/hidraw3"), 1);
    EXPECT_EQ(fakehid::openHandles("/dev/hidraw4"), 0);
    EXPECT_TRUE(log.has("tarvex.joystick", "warning", "Failed to open: Locked joystick"));
    EXPECT_TRUE(log.has("tarvex.joystick", "info", "Joystick connected: Second JOYSTICK"));
}

TEST_F(JoystickTest, NoJoystickFindsNothing) {
    fakehid::plug({.path = "/dev/hidraw0", .product = L"USB Mouse"});
    auto h = makeHandler();
    h->initJoystick();
    ASSERT_TRUE(fakehid::waitFor([](const fakehid::Counters& c) { return c.enumerate == 1; }));
    // Once the empty result is in, the next scan may start: a device
    // plugged meanwhile is taken.
    fakehid::plug({.path = "/dev/hidraw1", .product = L"Late Joystick"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            if (!h->isConnected()) {
                now += 2000;
                h->initJoystick();
            }
            return h->isConnected();
        },
        kWaitMs));
    EXPECT_EQ(fakehid::counters().opened, 1);
}

// At most one scan per 2000 ms; a scan gives up the open device at once; a
// call while a scan runs starts nothing but restarts the window.
TEST_F(JoystickTest, ScanRateLimit) {
    const std::string path = "/dev/hidraw0";
    fakehid::plug({.path = path, .product = L"Tarvex Test Joystick"});
    auto h = makeHandler();
    const auto enumerations = [](int n) {
        return fakehid::waitFor([n](const fakehid::Counters& c) { return c.enumerate == n; });
    };
    h->initJoystick();
    ASSERT_TRUE(connectWithin(*h));

    now = kT0 + 1999;
    h->initJoystick();
    EXPECT_TRUE(h->isConnected()) << "within the window: nothing happens";

    fakehid::holdEnumeration(true);
    now = kT0 + 2000;
    h->initJoystick();
    EXPECT_FALSE(h->isConnected()) << "a new scan gives up the device at once";
    ASSERT_TRUE(enumerations(2));

    now = kT0 + 4000;
    h->initJoystick();  // scan still in progress: the window restarts from here
    ASSERT_TRUE(QTest::qWaitFor([&] { return readerOf(*h)->isFinished(); }, kWaitMs));
    fakehid::holdEnumeration(false);
    ASSERT_TRUE(connectWithin(*h));

    now = kT0 + 5999;
    h->initJoystick();
    EXPECT_TRUE(h->isConnected());
    // Held again until the given-up device's reader has ended, so that the
    // device found is taken rather than refused.
    fakehid::holdEnumeration(true);
    now = kT0 + 6000;
    h->initJoystick();
    EXPECT_FALSE(h->isConnected());
    EXPECT_TRUE(enumerations(3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return readerOf(*h)->isFinished(); }, kWaitMs));
    fakehid::holdEnumeration(false);
    EXPECT_TRUE(connectWithin(*h));
    EXPECT_EQ(fakehid::counters().misuse, 0);
}

// A device found while the reader of the device given up is still inside a
// read is closed again; a later scan takes it once that reader has ended.
TEST_F(JoystickTest, NewDeviceWaitsForTheOldReader) {
    const std::string path = "/dev/hidraw0";
    fakehid::plug({.path = path, .product = L"Tarvex Test Joystick"});
    auto h = makeHandler();
    h->initJoystick();
    ASSERT_TRUE(connectWithin(*h));
    QThread* oldReader = readerOf(*h);
    // Stalled inside a read, past its time-out.
    ASSERT_TRUE(fakehid::waitFor([](const fakehid::Counters& c) { return c.reads >= 1; }));
    fakehid::stallReads(path, true);
    now += 2000;
    h->initJoystick();
    // The scan opens a second handle and the handler closes it again.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            const fakehid::Counters c = fakehid::counters();
            return c.opened == 2 && c.closed == 1;
        },
        kWaitMs)) << fakehid::counters().opened << " " << fakehid::counters().closed;
    EXPECT_FALSE(h->isConnected());
    EXPECT_EQ(fakehid::openHandles(path), 1) << "the old reader's handle";

    fakehid::stallReads(path, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return oldReader->isFinished(); }, kWaitMs));
    EXPECT_EQ(fakehid::openHandles(path), 0);
    now += 2000;
    h->initJoystick();
    ASSERT_TRUE(connectWithin(*h));
    fakehid::sendReport(path, genericReport({0}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return h->getState() == channelsOf({-32767}) && h->hasData(); }, kWaitMs));
}

// A device that goes away in the middle of a read, or a read that breaks:
// every channel unset, disconnected, the handle closed by the reader, no
// signal; the device is found again by the next scan.
TEST_F(JoystickTest, UnplugAndBrokenReadDisconnect) {
    const std::string path = "/dev/hidraw0";
    for (bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "unplugged" : "broken read");
        fakehid::reset();
        fakehid::plug({.path = path, .product = L"Tarvex Test Joystick"});
        auto h = makeHandler();
        QSignalSpy lost(h.get(), &JoystickHandler::joystickDisconnected);
        h->initJoystick();
        ASSERT_TRUE(connectWithin(*h));
        fakehid::sendReport(path, genericReport({1024, 1024, 1024}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return h->getState() == channelsOf({0, 0, 0}); }, kWaitMs));
        // The reader is waiting in a read when the device goes.
        const int reads = fakehid::counters().reads;
        ASSERT_TRUE(fakehid::waitFor([reads](const fakehid::Counters& c) { return c.reads > reads; }));
        if (unplug)
            fakehid::unplug(path);
        else
            fakehid::failNextRead(path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !h->isConnected(); }, kWaitMs));
        EXPECT_FALSE(h->hasData());
        EXPECT_EQ(h->getState(), unsetChannels());
        ASSERT_TRUE(QTest::qWaitFor([&] { return readerOf(*h)->isFinished(); }, kWaitMs));
        EXPECT_EQ(fakehid::openHandles(path), 0);
        EXPECT_EQ(lost.count(), 0);

        if (unplug) fakehid::plug({.path = path, .product = L"Tarvex Test Joystick"});
        now += 2000;
        h->initJoystick();
        EXPECT_TRUE(connectWithin(*h));
        EXPECT_EQ(fakehid::counters().misuse, 0);
    }
}

// hidapi is set up with the first handler and released with the last.
TEST_F(JoystickTest, HidapiLivesWhileAnyHandlerDoes) {
    auto a = makeHandler();
    auto b = makeHandler();
    EXPECT_EQ(fakehid::counters().init, 1);
    a.reset();
    EXPECT_EQ(fakehid::counters().exit, 0);
    b.reset();
    EXPECT_EQ(fakehid::counters().exit, 1);
    auto c = makeHandler();
    EXPECT_EQ(fakehid::counters().init, 2);
}

// Destruction while the reader reads, while a found device waits in the
// queue for the GUI thread, and while the reader is stuck in a read for
// longer than two seconds: every handle is closed before hidapi is released
// and none is used after that.
TEST_F(JoystickTest, DestructionEndsEverythingBeforeHidapi) {
    const std::string path = "/dev/hidraw0";
    enum class When { Reading, ResultQueued, ReaderStuck };
    for (When when : {When::Reading, When::ResultQueued, When::ReaderStuck}) {
        SCOPED_TRACE(int(when));
        fakehid::reset();
        fakehid::plug({.path = path, .product = L"Tarvex Test Joystick"});
        auto h = makeHandler();
        h->initJoystick();
        std::thread release;
        if (when == When::ResultQueued) {
            // Opened on the scan thread; the GUI thread has not run since.
            ASSERT_TRUE(fakehid::waitFor([](const fakehid::Counters& c) { return c.opened == 1; }));
        } else {
            ASSERT_TRUE(connectWithin(*h));
            fakehid::sendReport(path, genericReport({7}));
            ASSERT_TRUE(QTest::qWaitFor([&] { return h->hasData(); }, kWaitMs));
        }
        if (when == When::ReaderStuck) {
            fakehid::stallReads(path, true);
            // Past the two seconds a bounded wait would give the reader.
            release = std::thread([path] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                fakehid::stallReads(path, false);
            });
        }
        h.reset();
        if (release.joinable()) release.join();
        const fakehid::Counters c = fakehid::counters();
        EXPECT_EQ(c.exit, 1);
        EXPECT_EQ(c.opened, 1);
        EXPECT_EQ(c.closed, 1);
        EXPECT_EQ(c.misuse, 0);
        EXPECT_EQ(fakehid::openHandles(path), 0);
    }
}

}  // namespace
