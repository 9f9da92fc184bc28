#include "station/input/joystick_handler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>
#include <QThread>

#include <hidapi.h>

#include <mutex>
#include <utility>

#include "station/base/log_categories.h"
#include "station/base/queued_call.h"

namespace {

// hidapi is initialised while any handler lives.
std::mutex g_hidMutex;
int g_hidRefCount = 0;

constexpr qint64 kScanIntervalMs = 2000;
constexpr int kReadTimeoutMs = 100;

}  // namespace

// A device that a scan opened, on its way to the GUI thread. Whoever drops
// it without taking the handle closes the device, so a result that arrives
// stale, or is still queued when the handler goes, leaks nothing.
struct JoystickHandler::ScanResult {
    hid_device_* handle = nullptr;
    QString name;
    hid_device_* take() { return std::exchange(handle, nullptr); }
    ~ScanResult() {
        if (handle) hid_close(handle);
    }
};

JoystickHandler::JoystickHandler(QObject* parent)
    : QObject(parent), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {
    std::lock_guard lock(g_hidMutex);
    if (g_hidRefCount++ == 0) hid_init();
}

JoystickHandler::~JoystickHandler() {
    ++generation;
    running = false;
    connected = false;
    if (scanThread.joinable()) scanThread.join();
    // The reader ends within one read time-out and closes its device; it is
    // waited for whole, since it still uses the channels, the mutex and hidapi.
    if (readerThread) {
        readerThread->wait();
        delete readerThread;
        readerThread = nullptr;
    }
    // A scan result still queued for this handler closes its device here,
    // while hidapi is still initialised.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    std::lock_guard lock(g_hidMutex);
    if (--g_hidRefCount == 0) hid_exit();
}

void JoystickHandler::initJoystick() {
    const qint64 now = clock_();
    if (now - lastInitMs < kScanIntervalMs) return;
    lastInitMs = now;  // also when a scan is still running: the window starts again
    if (scanInProgress) return;
    closeDevice();
    scanInProgress = true;
    const int g = ++generation;
    if (scanThread.joinable()) scanThread.join();
    scanThread = std::thread([this, g] {
        auto result = std::make_shared<ScanResult>();
        result->handle = scanHidDevice(result->name);
        queuedCall(this, [this, g, result] { handleScanResult(g, *result); });
    });
}

void JoystickHandler::closeDevice() {
    if (scanThread.joinable()) scanThread.join();
    ++generation;
    running = false;
    connected = false;
    dataReceived = false;
    // The reader closes the handle itself once it sees `running` cleared.
    QMutexLocker lock(&channelMutex);
    device = nullptr;
}

hid_device_* JoystickHandler::scanHidDevice(QString& name) {
    hid_device_info* list = hid_enumerate(0, 0);
    hid_device* opened = nullptr;
    for (hid_device_info* d = list; d && !opened; d = d->next) {
        const QString product = d->product_string ? QString::fromWCharArray(d->product_string) : QString();
        if (!product.contains(QLatin1String("Joystick"), Qt::CaseInsensitive)) continue;
        opened = hid_open_path(d->path);
        if (opened)
            name = product;
        else
            qCWarning(lcJoystick).noquote() << "Failed to open:" << product;
    }
    hid_free_enumeration(list);
    return opened;
}

void JoystickHandler::handleScanResult(int scanGeneration, ScanResult& result) {
    scanInProgress = false;
    if (scanGeneration != generation) return;  // stale: the result closes its device
    if (!result.handle) return;
    // The reader of a device given up earlier has not ended yet: this one
    // is taken by a later scan.
    if (readerThread && readerThread->isRunning()) return;
    hid_device* handle = result.take();
    {
        QMutexLocker lock(&channelMutex);
        device = handle;
    }
    deviceName = result.name;
    running = true;
    connected = true;
    dataReceived = false;
    startReaderThread(handle, result.name);
    qCInfo(lcJoystick).noquote() << "Joystick connected:" << result.name;
    emit joystickConnected(result.name);
}

void JoystickHandler::startReaderThread(hid_device_* handle, const QString& name) {
    delete readerThread;  // finished: a running one keeps any new device out
    readerThread = QThread::create([this, handle, name] { hidReadLoop(handle, name); });
    readerThread->setParent(this);
    readerThread->start();
}

void JoystickHandler::hidReadLoop(hid_device_* handle, QString name) {
    const bool crsfLayout = name == QLatin1String("CrsfJoystick");
    unsigned char buffer[64];
    while (running) {
        const int n = hid_read_timeout(handle, buffer, sizeof buffer, kReadTimeoutMs);
        if (n > 0) {
            if (crsfLayout)
                sampleHandlerCrsf(buffer, n);
            else
                sampleHandler(buffer, n);
        } else if (n < 0) {
            // Unplugged, or the transfer broke: the sticks are not known any more.
            QMutexLocker lock(&channelMutex);
            channels = unsetChannels();
            break;
        }
    }
    hid_close(handle);
    connected = false;
    dataReceived = false;
    QMutexLocker lock(&channelMutex);
    if (device == handle) device = nullptr;
}

void JoystickHandler::sampleHandler(const unsigned char* data, int len) {
    storeChannels(decodeGenericReport(data, len));
}

void JoystickHandler::sampleHandlerCrsf(const unsigned char* data, int len) {
    JoystickChannels values;
    if (decodeCrsfJoystickReport(data, len, values)) storeChannels(values);
}

void JoystickHandler::storeChannels(const JoystickChannels& values) {
    QMutexLocker lock(&channelMutex);
    channels = values;
    dataReceived = true;
}

JoystickChannels JoystickHandler::getState() const {
    QMutexLocker lock(&channelMutex);
    return channels;
}

quint16 JoystickHandler::mapToCrsfRange(short value) { return crsfChannelValue(value); }

qint16 JoystickHandler::scaleAxis(unsigned char low, unsigned char high) { return scaleAxisBytes(low, high); }

std::array<qint16, 4> JoystickHandler::getButtonValues(unsigned char bits) { return switchValues(bits); }
