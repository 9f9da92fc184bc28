// The joystick through the real hidapi hidraw backend, against a virtual
// joystick that the kernel's uhid driver presents. Skipped where there is no
// /dev/uhid (containers, most CI machines) or where hidraw nodes do not
// appear for it.
#include <gtest/gtest.h>

#include <QTest>

#include <fcntl.h>
#include <hidapi.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "station/input/joystick_handler.h"

namespace {

constexpr char kProduct[] = "Tarvex uhid Joystick";
constexpr int kReportSize = 35;  // fills all 16 axes of the generic layout

// A joystick with one 35-byte input report and no report id.
const unsigned char kDescriptor[] = {
    0x05, 0x01,        // usage page: generic desktop
    0x09, 0x04,        // usage: joystick
    0xA1, 0x01,        // collection: application
    0x06, 0x00, 0xFF,  //   usage page: vendor
    0x09, 0x01,        //   usage 1
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, kReportSize, //   report count
    0x81, 0x02,        //   input: data, variable, absolute
    0xC0,              // end collection
};

class VirtualJoystick {
public:
    bool create() {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return false;
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), kProduct, sizeof ev.u.create2.name - 1);
        ev.u.create2.rd_size = sizeof kDescriptor;
        ev.u.create2.bus = 0x03;  // USB: hidapi takes the name from the HID device itself
        ev.u.create2.vendor = 0x1209;
        ev.u.create2.product = 0x4A53;
        std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
        return ::write(fd_, &ev, sizeof ev) == ssize_t(sizeof ev);
    }
    void send(const std::vector<unsigned char>& report) {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<__u16>(report.size());
        std::memcpy(ev.u.input2.data, report.data(), report.size());
        (void)!::write(fd_, &ev, sizeof ev);
    }
    // Destroying the device unplugs it.
    void destroy() {
        if (fd_ < 0) return;
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        (void)!::write(fd_, &ev, sizeof ev);
        ::close(fd_);
        fd_ = -1;
    }
    ~VirtualJoystick() { destroy(); }

private:
    int fd_ = -1;
};

bool hidapiLists(const char* product) {
    wchar_t wide[64];
    std::mbstowcs(wide, product, 64);
    hid_device_info* list = hid_enumerate(0, 0);
    bool found = false;
    for (hid_device_info* d = list; d; d = d->next)
        if (d->product_string && std::wcscmp(d->product_string, wide) == 0) found = true;
    hid_free_enumeration(list);
    return found;
}

TEST(JoystickUhid, RealHidapiReadsAVirtualJoystick) {
    if (::access("/dev/uhid", W_OK) != 0) GTEST_SKIP() << "no /dev/uhid here: the virtual joystick needs the uhid driver";
    VirtualJoystick stick;
    ASSERT_TRUE(stick.create()) << "uhid refused the device: " << std::strerror(errno);
    JoystickHandler handler;  // hidapi initialised from here on
    if (!QTest::qWaitFor([] { return hidapiLists(kProduct); }, 20000))
        GTEST_SKIP() << "uhid made the device but no hidraw node appeared for it";

    handler.initJoystick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return handler.isConnected(); }, 20000));
    EXPECT_EQ(handler.productName(), kProduct);

    // Axis i carries raw 1024 + 64 i: channel values 0, 2050, 4100, ...
    std::vector<unsigned char> report(kReportSize, 0);
    JoystickChannels expected;
    for (int i = 0; i < 16; ++i) {
        const int raw = 1024 + 64 * i;
        report[3 + 2 * i] = static_cast<unsigned char>(raw & 0xFF);
        report[4 + 2 * i] = static_cast<unsigned char>(raw >> 8);
        expected[i] = scaleAxisBytes(report[3 + 2 * i], report[4 + 2 * i]);
    }
    // The reader may open the node after the first report was sent: send
    // until one arrives.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            stick.send(report);
            return handler.hasData() && handler.getState() == expected;
        },
        20000));

    stick.destroy();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !handler.isConnected(); }, 20000));
    EXPECT_EQ(handler.getState(), unsetChannels());
}

}  // namespace
