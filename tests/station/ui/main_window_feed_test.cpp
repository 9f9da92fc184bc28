// What the main window makes of the board's datagrams, fed to its slots as
// the link and the RC client deliver them: MAVLink frames into the HUD only
// while the link is up, the readouts' fallbacks, the settings reply that
// switches the HUD off, the hide timer, and which datagrams count as the
// ping's reply.
#include <QtEndian>

#include "overlay/protocol/bytes.h"
#include "station/link/orvix_link.h"
#include "station/ui/mav_heading.h"
#include "station/ui/mav_hud.h"
#include "station/ui/mav_level.h"
#include "station/video/video_widget.h"
#include "station/ui/outlined_label.h"
#include "station/ui/overlay_buttons.h"
#include "station/ui/sticks_overlay.h"
#include "station/ui/tiles_overlay.h"
#include "tests/peers/mavlink_source/mavlink_frames.h"
#include "tests/station/ui/main_window_fixture.h"

namespace tarvex::test {
namespace {

constexpr quint64 kBoard = 0x02000000ab01ULL;
constexpr quint64 kOtherBoard = 0x02000000ab02ULL;

QByteArray bytes(const orvix::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

template <typename Message>
QByteArray frame(const Message& m) {
    return bytes(mavsim::frame(mavsim::Protocol::V2, {}, m));
}

QByteArray heartbeat() {
    mavsim::Heartbeat hb;
    hb.type = 2;       // quadrotor
    hb.autopilot = 3;  // ArduPilot
    hb.customMode = 5;
    hb.baseMode = 0x80;  // armed
    return frame(hb);
}

class MainWindowFeed : public MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        storeKey();
        openWindow();
        link.setActivePeer(kBoard);
    }
    bool hudShown() const {
        return Win::hud(*window)->isVisible() && Win::level(*window)->isVisible() &&
               Win::heading(*window)->isVisible();
    }
    bool hudHidden() const {
        return Win::hud(*window)->isHidden() && Win::level(*window)->isHidden() && Win::heading(*window)->isHidden();
    }
};

TEST_F(MainWindowFeed, FramesReachTheHudOnlyWhileTheLinkIsUp) {
    mavsim::GpsRawInt gps;
    gps.fixType = 3;
    gps.satellitesVisible = 9;
    window->onMavTelemetry(heartbeat());
    EXPECT_TRUE(hudHidden());

    // Not even parsed: the first frame after the link came up is the first.
    Win::setLinkUp(*window, true);
    window->onMavTelemetry(frame(gps));
    ASSERT_TRUE(hudShown());
    EXPECT_EQ(Win::heading(*window)->modeText, "—");
    EXPECT_EQ(Win::level(*window)->armText, "DISARM");
    window->onMavTelemetry(heartbeat());
    EXPECT_EQ(Win::heading(*window)->modeText, "Loiter");
    EXPECT_EQ(Win::level(*window)->armText, "ARM");
    EXPECT_TRUE(Win::hudHideTimer(*window).isActive());
}

TEST_F(MainWindowFeed, AltitudeAndSpeedFallBackToTheNextReading) {
    struct Case {
        const char* name;
        double relativeAltM, vfrAltM, gpsAltM;
        double positionSpeedMs, groundSpeedMs, gpsSpeedMs;
        const char* altText;
        const char* speedText;
    };
    const Case cases[] = {
        {"relative altitude first", 30.4, 12.4, 130, 4.04, 3.26, 2.0, "30 м", "4.0 м/с"},
        {"VFR altitude when the relative one is 0", 0, 12.4, 130, 0, 3.26, 2.0, "12 м", "3.3 м/с"},
        {"GPS altitude and speed last", 0, 0, 130, 0, 0, 2.0, "130 м", "2.0 м/с"},
        {"all readings 0", 0, 0, 0, 0, 0, 0, "0 м", "0.0 м/с"},
    };
    Win::setLinkUp(*window, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mavsim::GlobalPositionInt position;
        position.relativeAlt = static_cast<std::int32_t>(c.relativeAltM * 1000);
        position.vx = static_cast<std::int16_t>(c.positionSpeedMs * 100);
        mavsim::VfrHud vfr;
        vfr.alt = static_cast<float>(c.vfrAltM);
        vfr.groundspeed = static_cast<float>(c.groundSpeedMs);
        mavsim::GpsRawInt gps;
        gps.alt = static_cast<std::int32_t>(c.gpsAltM * 1000);
        gps.vel = static_cast<std::uint16_t>(c.gpsSpeedMs * 100);
        for (const QByteArray& f : {frame(position), frame(vfr), frame(gps)}) window->onMavTelemetry(f);
        EXPECT_EQ(Win::level(*window)->altText, QString::fromUtf8(c.altText));
        EXPECT_EQ(Win::level(*window)->speedText, QString::fromUtf8(c.speedText));
    }
}

TEST_F(MainWindowFeed, TheBoardsSettingsReplySwitchesTheHud) {
    struct Step {
        const char* name;
        quint64 from;
        QByteArray datagram;
        bool hudOffAfter;
    };
    const Step steps[] = {
        {"another protocol switches it off", kBoard, R"(SETS{"protocol":"crsf","rtp_bitrate":900})", true},
        {"an empty protocol changes nothing", kBoard, R"(SETS{"protocol":""})", true},
        {"MAVLink switches it on", kBoard, R"(SETS{"protocol":"mavlink"})", false},
        {"another board's reply is not the active board's", kOtherBoard, R"(SETS{"protocol":"crsf"})", false},
        {"a reply that is no JSON changes nothing", kBoard, "SETS{protocol:crsf", false},
        {"a reply without the protocol changes nothing", kBoard, R"(SETS{"rtp_bitrate":900})", false},
        {"another tag is no settings reply", kBoard, R"(SETX{"protocol":"crsf"})", false},
        {"off once more", kBoard, R"(SETS{"protocol":"sbus"})", true},
    };
    Win::setLinkUp(*window, true);
    window->onMavTelemetry(heartbeat());
    ASSERT_TRUE(hudShown());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        window->onMavProbe(s.from, s.datagram);
        EXPECT_EQ(Win::hudOff(*window), s.hudOffAfter);
        window->onMavTelemetry(heartbeat());
        if (s.hudOffAfter) {
            EXPECT_TRUE(hudHidden());
            EXPECT_FALSE(Win::hudHideTimer(*window).isActive());
        } else {
            EXPECT_TRUE(hudShown());
        }
    }
}

// The corner readouts never lie under the sticks or the disconnect button
// in the bottom-right corner: not at the window's smallest size, where the
// GPS readout's own place would be on the sticks, nor at a large one,
// where it keeps that place.
TEST_F(MainWindowFeed, TheReadoutsStayClearOfTheCornerWidgets) {
    Win::setLinkUp(*window, true);
    mavsim::GpsRawInt gps;
    gps.fixType = 6;  // "RTK Fixed", the longest fix name
    window->onMavTelemetry(frame(gps));
    ASSERT_TRUE(hudShown());
    MavHud* hud = Win::hud(*window);
    Win::sticks(*window)->show();
    Win::disconnectButton(*window)->show();
    window->showNormal();
    for (const QSize size : {QSize(1024, 768), QSize(1920, 1080)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window->size() == size && hud->size() == Win::video(*window)->size(); }));
        // As in a session: the board panel is away.
        Win::tiles(*window)->hide();
        QCoreApplication::processEvents();
        screenshot(QStringLiteral("hud_corner_%1x%2").arg(size.width()).arg(size.height()));
        const QRect video = Win::video(*window)->rect();
        const QRect corner[] = {Win::sticks(*window)->geometry(), Win::disconnectButton(*window)->geometry()};
        for (const OutlinedLabel* label : {hud->gpsLabel(), hud->batteryLabel()}) {
            SCOPED_TRACE(label->text().toStdString());
            const QRect readout = label->geometry().translated(hud->pos());
            EXPECT_TRUE(video.contains(readout));
            for (const QRect& w : corner) EXPECT_FALSE(readout.intersects(w)) << readout.x() << " vs " << w.x();
        }
        if (size.width() >= 1920) {
            // Room enough: the readout stays centred where the HUD puts it.
            const QRect readout = hud->gpsLabel()->geometry();
            EXPECT_NEAR(readout.center().x(), hud->width() * 0.823, 1.5);
        }
    }
}

TEST_F(MainWindowFeed, TheHudHidesThreeSecondsAfterTheLastFrame) {
    Win::setLinkUp(*window, true);
    mavsim::GlobalPositionInt position;
    position.relativeAlt = 42000;
    window->onMavTelemetry(frame(position));
    ASSERT_TRUE(hudShown());
    EXPECT_EQ(Win::hudHideTimer(*window).interval(), 3000);
    ASSERT_TRUE(waitUntil([&] { return hudHidden(); }));
    // The state stays: the next frame shows it again.
    window->onMavTelemetry(heartbeat());
    EXPECT_TRUE(hudShown());
    EXPECT_EQ(Win::level(*window)->altText, "42 м");
}

TEST_F(MainWindowFeed, OnlyTheMatchingTwentyByteDatagramIsThePingReply) {
    // Before any request the sequence number is 0.
    ASSERT_EQ(Win::pingSeq(*window), 0);
    const auto reply = [](qsizetype size, quint32 seq) {
        QByteArray d(size, '\0');
        qToLittleEndian<qint64>(QDateTime::currentMSecsSinceEpoch() - 15, d.data());
        if (size >= 12) qToLittleEndian<quint32>(seq, d.data() + 8);
        return d;
    };
    struct Case {
        const char* name;
        QByteArray datagram;
        bool linkUp;
    };
    const Case cases[] = {
        {"19 bytes", reply(19, 0), false},
        {"21 bytes", reply(21, 0), false},
        {"a late reply to another request", reply(20, 7), false},
        {"the reply to the last request", reply(20, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Win::setLinkUp(*window, false);
        window->handlePingResponse(c.datagram);
        EXPECT_EQ(Win::linkUp(*window), c.linkUp);
    }
    // A time-out takes it down again.
    window->handlePingTimeout();
    EXPECT_FALSE(Win::linkUp(*window));
}

}  // namespace
}  // namespace tarvex::test
