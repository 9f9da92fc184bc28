// The HUD feed: the board's MAVLink telemetry (stream 3 and "MAVL" replies)
// through the window's parser into the three HUD widgets while the link is
// up, the board's settings reply that switches the HUD off for another
// flight-controller protocol, and the hide timer.
#include <QJsonDocument>
#include <QJsonObject>

#include "station/telemetry/mav_telemetry.h"
#include "station/link/orvix_link.h"
#include "station/ui/main_window.h"
#include "station/ui/mav_heading.h"
#include "station/ui/mav_hud.h"
#include "station/ui/mav_level.h"

namespace {

constexpr int kHudHideMs = 3000;

// The first of the readings that is not 0, else the last.
double firstNonZero(double a, double b, double c) {
    if (a != 0) return a;
    if (b != 0) return b;
    return c;
}

}  // namespace

void MainWindow::onMavTelemetry(QByteArray frame) {
    // Not even parsed while the ping link is down.
    if (hudOff || !linkUp) return;
    const MavTelemetry t = mavParser.feed(frame);
    if (!t.valid) return;
    hudHideTimer.start(kHudHideMs);

    mavHud->setTelemetry(t);
    if (mavHud->isHidden()) {
        mavHud->show();
        mavHud->raise();
    }

    mavLevel->roll = t.rollDeg;
    mavLevel->pitch = t.pitchDeg;
    mavLevel->armText = t.armed ? QStringLiteral("ARM") : QStringLiteral("DISARM");
    const double altitude = firstNonZero(t.relativeAlt, t.vfrAlt, t.gpsAlt);
    const double speed = firstNonZero(t.positionSpeed, t.vfrGroundSpeed, t.gpsSpeed);
    mavLevel->altText = QStringLiteral("%1 м").arg(altitude, 0, 'f', 0);
    mavLevel->speedText = QStringLiteral("%1 м/с").arg(speed, 0, 'f', 1);
    mavLevel->update();
    if (mavLevel->isHidden()) mavLevel->show();

    mavHeading->heading = t.headingDeg;
    const QString mode = mavModeName(t);
    mavHeading->modeText = mode.isEmpty() ? QStringLiteral("—") : mode;
    mavHeading->update();
    if (mavHeading->isHidden()) {
        mavHeading->show();
        mavHeading->raise();
    }
}

void MainWindow::onMavProbe(quint64 fromMac, QByteArray raw) {
    if (settingsOpen || fromMac != OrvixLink::instance()->activePeer()) return;
    if (!raw.startsWith("SETS")) return;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.mid(4));
    const QJsonObject settings = doc.isObject() ? doc.object() : QJsonObject();
    const QJsonValue protocol = settings.value(QStringLiteral("protocol"));
    const QString name = protocol.isString() ? protocol.toString() : QString();
    if (name.isEmpty()) return;
    if (name == QLatin1String("mavlink")) {
        hudOff = false;
        return;
    }
    hudOff = true;
    hudHideTimer.stop();
    hideHud();
}

void MainWindow::resetHud() {
    hudHideTimer.stop();
    mavParser.reset();
    hudOff = false;
    hideHud();
}

void MainWindow::hideHud() {
    mavHud->hide();
    mavLevel->hide();
    mavHeading->hide();
}
