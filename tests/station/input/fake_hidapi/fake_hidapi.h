// A stand-in for hidapi for machines without HID devices: the same C
// functions that the joystick calls, over devices and input reports that a
// test scripts. Reads block with their time-out like the real ones; an
// unplugged device fails the reads of its open handles with -1; and every
// misuse the real library would not survive (a handle used after closing,
// or after hid_exit) is counted instead of crashing, for the test to check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fakehid {

struct Device {
    std::string path;
    std::wstring product;  // empty: no product string
    unsigned short vendorId = 0x1209;
    unsigned short productId = 0x4A53;
    bool refuseOpen = false;  // hid_open_path fails for this device
};

struct Counters {
    int init = 0;
    int exit = 0;
    int enumerate = 0;
    int opened = 0;      // handles handed out
    int closed = 0;      // handles closed
    int reads = 0;       // calls of hid_read_timeout
    int misuse = 0;      // a handle closed twice, unknown, or used after hid_exit
    bool initialised = false;
};

// Forgets every device, handle and count; for the start of a test.
void reset();

// A device appears in the next enumerations.
void plug(const Device& device);
// The device disappears: out of the enumerations, and every read of its open
// handles (waiting or later) fails.
void unplug(const std::string& path);
// Queues one input report on every open handle of the device.
void sendReport(const std::string& path, const std::vector<std::uint8_t>& report);
// The next read on an open handle of the device fails once, as a broken
// transfer does, while the device stays listed.
void failNextRead(const std::string& path);

// While held, hid_enumerate waits before it lists anything.
void holdEnumeration(bool hold);
// While stalled, reads of the device's handles wait past their time-out
// (a reader stuck in a slow transfer) until released or unplugged.
void stallReads(const std::string& path, bool stall);

Counters counters();
// Handles of the device open now.
int openHandles(const std::string& path);
// Reports queued but not yet read on the device's open handles.
int pendingReports(const std::string& path);

// Waits until the condition over the counters holds (checked whenever the
// fake's state changes) or the time-out passes; true when it held.
bool waitFor(const std::function<bool(const Counters&)>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace fakehid
