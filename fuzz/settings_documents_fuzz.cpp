// The board settings dialog fed with a board's replies on the control
// stream: the options ("OPTS") and settings ("SETS") documents that fill
// its widgets and cascades, the update state ("UPSP") and the other
// replies. The input is a session of replies; the first byte's bit 0
// starts a board update first (so that "UPSP" counts). Then, per reply:
//   one byte: bits 0-3 the tag (OPTS SETS UPSP SETO SETX UPDR UPDX RBTO,
//             else none: the bytes as they are), bit 4 from another board;
//   two bytes (little-endian) the payload's length, then the payload.
// The message boxes a reply opens are closed as soon as they run.
//
// What must hold: a reply from another board changes nothing the dialog
// would send; the settings it would send are a JSON object that reads
// back as one, each choice one the options offered (or empty); the
// progress bar's value stays within its range.
#include <cstddef>
#include <cstdint>

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QProgressBar>
#include <QTimer>
#include <QUdpSocket>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_qt.h"
#include "station/base/local_ports.h"
#include "station/link/orvix_link.h"
#include "station/ui/settings_dialog.h"
#include "station/ui/settings_messages.h"
#include "tests/station/ui/settings_test_access.h"

namespace {

using Access = SettingsDialogTestAccess;

constexpr quint64 kBoard = 0x02AABBCCDD01;
constexpr quint64 kOtherBoard = 0x02AABBCCDD02;
const char* const kTags[] = {boardmsg::kOptions,         boardmsg::kSettings,      boardmsg::kUpdateState,
                             boardmsg::kSettingsStored,  boardmsg::kSettingsRefused, boardmsg::kUpdateStarted,
                             boardmsg::kUpdateRefused,   boardmsg::kRebootAccepted};

struct World {
    QUdpSocket bridge;  // stands in for the link's bridge: the requests land here
    SettingsDialog* dialog = nullptr;
    QTimer closer;      // closes a message box once its own event loop runs
};
World* g_world = nullptr;

void stopTimers(SettingsDialog& d) {
    for (QTimer* t : {&Access::saveTimer(d), &Access::fetchTimer(d), &Access::rescanTimer(d), &Access::rebootTimer(d),
                      &Access::pollTimer(d)})
        t->stop();
}

void drainBridge() {
    while (g_world->bridge.hasPendingDatagrams()) g_world->bridge.receiveDatagram();
}

bool offered(const QJsonObject& options, const char* list, const QString& value, const char* key = nullptr) {
    if (value.isEmpty()) return true;
    for (const QJsonValue& v : options.value(QLatin1String(list)).toArray()) {
        const QString item = key ? v.toObject().value(QLatin1String(key)).toString() : v.toString();
        if (item == value) return true;
    }
    return false;
}

void checkState(SettingsDialog& d, const QJsonObject& options) {
    const QJsonObject sent = Access::currentSettings(d);
    bool ok = false;
    const QJsonObject back = boardmsg::payloadObject(
        QByteArray(boardmsg::kSetSettings) + QJsonDocument(sent).toJson(QJsonDocument::Compact), &ok);
    FUZZ_CHECK(ok && back == sent);
    FUZZ_CHECK(offered(options, "modes", sent.value(QLatin1String("mode")).toString()));
    FUZZ_CHECK(offered(options, "protocols", sent.value(QLatin1String("protocol")).toString()));
    FUZZ_CHECK(offered(options, "serial_ports", sent.value(QLatin1String("serial_port")).toString()));
    FUZZ_CHECK(offered(options, "video_devices", sent.value(QLatin1String("video_device")).toString(), "path"));
    const QProgressBar* bar = Access::progressBar(d);
    FUZZ_CHECK(bar->value() == bar->minimum() - 1 || (bar->value() >= bar->minimum() && bar->value() <= bar->maximum()));
}

}  // namespace

// Fontconfig keeps the first font lookup's cache for the process, which
// leak checking would report on the first input that lays out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvix::fuzz::quietQtMessages();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    g_world = new World;
    if (!g_world->bridge.bind(QHostAddress(QHostAddress::LocalHost), 0)) std::abort();
    LocalPorts ports = localPorts();
    ports.bridge = g_world->bridge.localPort();
    setLocalPorts(ports);
    g_world->closer.setInterval(0);
    QObject::connect(&g_world->closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(QMessageBox::Ok);
    });
    g_world->closer.start();
    g_world->dialog = new SettingsDialog(kBoard);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    SettingsDialog& d = *g_world->dialog;
    // Each input starts from an empty dialog: no options, no settings.
    Access::stopBoardUpdate(d);
    d.onControlReply(kBoard, QByteArray(boardmsg::kOptions) + "{}");
    d.onControlReply(kBoard, QByteArray(boardmsg::kSettings) + "{}");
    QJsonObject options;
    if (data[0] & 1) Access::startBoardUpdate(d);
    stopTimers(d);
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::uint8_t head = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        QByteArray raw(reinterpret_cast<const char*>(data + at + 3), static_cast<qsizetype>(length));
        at += 3 + length;
        const unsigned tag = head & 0x0F;
        if (tag < std::size(kTags)) raw.prepend(kTags[tag]);
        const bool foreign = head & 0x10;
        const QJsonObject before = Access::currentSettings(d);
        d.onControlReply(foreign ? kOtherBoard : kBoard, raw);
        stopTimers(d);
        if (foreign) {
            FUZZ_CHECK(Access::currentSettings(d) == before);
        } else if (raw.startsWith(boardmsg::kOptions)) {
            options = boardmsg::payloadObject(raw);
        }
        checkState(d, options);
    }
    drainBridge();
    return 0;
}
