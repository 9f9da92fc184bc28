// The inhibit calls are asynchronous: the GUI never waits on the bus. A
// cookie that arrives after its state was given up is handed back at once.
#include "station/ui/keep_awake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <optional>
#include <utility>

#include "station/base/log_categories.h"

// wanted is the latest request, pending marks an Inhibit call still without an answer, and cookie
// is the number the service gave, needed to end the inhibition. A hold has at most one of call and
// cookie, because want sends nothing while either is set.
struct KeepAwake::Hold {
    Hold(QString service, QString path, QString interface, QString reason)
        : service(std::move(service)), path(std::move(path)), interface(std::move(interface)), reason(std::move(reason)) {}
    QString service;
    QString path;
    QString interface;
    QString reason;
    bool wanted = false;
    bool pending = false;
    std::optional<uint> cookie;
};

namespace {

const QString kApplication = QStringLiteral("Tarvex.Velto");

QDBusMessage inhibitCall(const KeepAwake::Hold& hold, const QString& method) {
    return QDBusMessage::createMethodCall(hold.service, hold.path, hold.interface, method);
}

}  // namespace

KeepAwake& KeepAwake::instance() {
    // Never destroyed: a request may still come while the process ends.
    static KeepAwake* keepAwake = new KeepAwake;
    return *keepAwake;
}

KeepAwake::KeepAwake()
    : display_(new Hold{QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                        QStringLiteral("org.freedesktop.ScreenSaver"),
                        QStringLiteral("Наземная станция: экран не гаснет")}),
      system_(new Hold{QStringLiteral("org.freedesktop.PowerManagement"),
                       QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"),
                       QStringLiteral("org.freedesktop.PowerManagement.Inhibit"),
                       QStringLiteral("Наземная станция на связи")}) {}

// Defined here because unique_ptr can delete a Hold only where the type is complete.
KeepAwake::~KeepAwake() = default;

void KeepAwake::request(AwakeState state) {
    state_ = state;
    // Display wants display_ and drops system_, System does the reverse. None picks system_ here
    // with wanted false and display_ below, so both are dropped.
    want(state == AwakeState::Display ? *display_ : *system_, state != AwakeState::None);
    want(state == AwakeState::Display ? *system_ : *display_, false);
}

void KeepAwake::want(Hold& hold, bool wanted) {
    hold.wanted = wanted;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    if (!wanted) {
        // With the call still pending there is no cookie to return yet; the reply handler sees
        // wanted false and comes back here.
        if (hold.cookie) {
            QDBusMessage release = inhibitCall(hold, QStringLiteral("UnInhibit"));
            release << *hold.cookie;
            bus.asyncCall(release);
            hold.cookie.reset();
        }
        return;
    }
    // A second Inhibit would overwrite the first cookie, and that inhibition could no longer be
    // released. Display, None, Display before the answer thus sends one call, and its cookie is
    // kept.
    if (hold.cookie || hold.pending) return;
    QDBusMessage inhibit = inhibitCall(hold, QStringLiteral("Inhibit"));
    inhibit << kApplication << hold.reason;
    hold.pending = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(inhibit), this);
    // The reference to hold stays valid: the watcher is a child of this object, whose Hold members
    // are never replaced.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, &hold](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Cleared before the error check, so that after a failure the next request can try again.
        hold.pending = false;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            qCDebug(lcMain).noquote() << "keep-awake:" << hold.service << "unavailable:" << reply.error().message();
            return;
        }
        hold.cookie = reply.value();
        // Given up meanwhile (or wanted again: then kept).
        if (!hold.wanted) want(hold, false);
    });
}
