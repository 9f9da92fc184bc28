// The operator's USB HID joystick: found by a background scan, read on a
// thread of its own, its latest 16 channel values kept behind one mutex.
// It does not poll by itself; the RC link client calls initJoystick.
#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "station/input/joystick_reports.h"

class QThread;
struct hid_device_;

class JoystickHandler : public QObject {
    Q_OBJECT

public:
    explicit JoystickHandler(QObject* parent = nullptr);
    // Stops the reader and waits for it to close its device, ends a scan in
    // progress and closes a device it found, then releases hidapi when this
    // was the last handler.
    ~JoystickHandler() override;

    // Starts a scan for a joystick in the background and returns at once; at
    // most one scan per 2000 ms. A joystick that is open now is given up and
    // looked for again.
    void initJoystick();

    // The latest channel values, copied under the mutex. Virtual so that a
    // test can make the read take time.
    virtual JoystickChannels getState() const;
    // A device is open and being read.
    bool isConnected() const { return connected.load(); }
    // At least one report was decoded since the device was taken.
    bool hasData() const { return dataReceived.load(); }
    // The HID product string of the device taken last.
    QString productName() const { return deviceName; }

    // -32767 -> 172, 0 -> 991, 32767 -> 1811.
    static quint16 mapToCrsfRange(short value);
    // One axis from its report bytes, low then high (11 bits used).
    static qint16 scaleAxis(unsigned char low, unsigned char high);
    // +32767 for each of bits 0..3 that is set, -32767 for each that is clear.
    static std::array<qint16, 4> getButtonValues(unsigned char bits);

    // The wall clock in ms since the epoch that the scan rate limit reads;
    // tests put their own in its place.
    void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

signals:
    void joystickConnected(const QString& name);
    void joystickDisconnected();

private:
    struct ScanResult;

    void closeDevice();
    static hid_device_* scanHidDevice(QString& name);
    void handleScanResult(int scanGeneration, ScanResult& result);
    void startReaderThread(hid_device_* device, const QString& name);
    void hidReadLoop(hid_device_* device, QString name);
    void sampleHandler(const unsigned char* data, int len);
    void sampleHandlerCrsf(const unsigned char* data, int len);
    void storeChannels(const JoystickChannels& values);

    hid_device_* device = nullptr;
    QString deviceName;
    JoystickChannels channels = unsetChannels();
    mutable QMutex channelMutex;
    QThread* readerThread = nullptr;
    std::thread scanThread;
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> dataReceived{false};
    qint64 lastInitMs = 0;
    bool scanInProgress = false;
    int generation = 0;
    std::function<qint64()> clock_;
};
