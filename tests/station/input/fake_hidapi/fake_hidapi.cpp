/*
 * Keeps one in-memory model of plugged devices and open handles, with two sets of functions
 * working on it under a single mutex. The fakehid functions let a test change or inspect the
 * model, while the extern "C" ones answer the code being tested from it. Each open handle has its
 * own report queue and failure flags, so what happens to a device is copied to the handles open at
 * that moment. Changes wake a shared condition variable, on which blocked reads, held enumerations
 * and waitFor re-check their own conditions.
 */
#include "tests/station/input/fake_hidapi/fake_hidapi.h"

#include <hidapi.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

// The handle type that hidapi leaves opaque.
struct hid_device_ {
    std::string path;
    std::deque<std::vector<std::uint8_t>> reports;
    // Stays set once unplugged: plugging the same path in again does not revive this handle, so
    // the device must be reopened.
    bool gone = false;
    bool failNext = false;
};

namespace fakehid {
namespace {

struct State {
    std::mutex mutex;
    // Waiters with different conditions share this, hence notify_all: notify_one could wake one
    // that cannot proceed yet.
    std::condition_variable changed;
    std::vector<Device> devices;
    // Owns the handles, and membership is what marks a pointer as live.
    std::set<hid_device_*> handles;
    std::set<std::string> stalled;
    bool holdEnumeration = false;
    Counters counters;
};

State& state() {
    static State s;
    return s;
}

wchar_t* wideCopy(const std::wstring& text) {
    auto* out = new wchar_t[text.size() + 1];
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A handle the caller may use: known, and the library still initialised.
bool usable(State& s, hid_device_* dev) {
    // Looks up the pointer without dereferencing it, since it may already be deleted. The caller
    // must hold the mutex.
    if (s.handles.count(dev) == 0 || !s.counters.initialised) {
        ++s.counters.misuse;
        return false;
    }
    return true;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // No read may be in progress here, because its wait conditions dereference the handle.
    for (hid_device_* h : s.handles) delete h;
    s.handles.clear();
    s.devices.clear();
    s.stalled.clear();
    s.holdEnumeration = false;
    s.counters = Counters{};
    s.changed.notify_all();
}

void plug(const Device& device) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.devices.push_back(device);
    s.changed.notify_all();
}

void unplug(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.devices, [&](const Device& d) { return d.path == path; });
    for (hid_device_* h : s.handles)
        if (h->path == path) h->gone = true;
    s.changed.notify_all();
}

void sendReport(const std::string& path, const std::vector<std::uint8_t>& report) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // With no handle open the report is dropped; a handle opened later does not receive it.
    for (hid_device_* h : s.handles)
        if (h->path == path) h->reports.push_back(report);
    s.changed.notify_all();
}

void failNextRead(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (hid_device_* h : s.handles)
        if (h->path == path) h->failNext = true;
    s.changed.notify_all();
}

void holdEnumeration(bool hold) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.holdEnumeration = hold;
    s.changed.notify_all();
}

void stallReads(const std::string& path, bool stall) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (stall)
        s.stalled.insert(path);
    else
        s.stalled.erase(path);
    s.changed.notify_all();
}

Counters counters() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

int openHandles(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    int n = 0;
    for (hid_device_* h : s.handles) n += h->path == path;
    return n;
}

int pendingReports(const std::string& path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    int n = 0;
    for (hid_device_* h : s.handles)
        if (h->path == path) n += static_cast<int>(h->reports.size());
    return n;
}

bool waitFor(const std::function<bool(const Counters&)>& condition, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // The condition runs with the mutex held, so it must use the counters passed in; calling
    // counters() there would deadlock.
    return s.changed.wait_for(lock, timeout, [&] { return condition(s.counters); });
}

}  // namespace fakehid

using fakehid::state;

extern "C" {

int hid_init(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counters.init;
    s.counters.initialised = true;
    s.changed.notify_all();
    return 0;
}

int hid_exit(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.counters.exit;
    s.counters.initialised = false;
    s.changed.notify_all();
    return 0;
}

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    // Counted before the hold, so a test can wait for a scan to arrive while it is still held
    // back.
    ++s.counters.enumerate;
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.holdEnumeration; });
    hid_device_info* head = nullptr;
    // Points at the link to fill next, which keeps plug order and needs no special case for the
    // first entry.
    hid_device_info** tail = &head;
    for (const fakehid::Device& d : s.devices) {
        // A zero id matches anything: 0x1209 with 0 lists that vendor's devices whatever their
        // product id.
        if ((vendor_id && vendor_id != d.vendorId) || (product_id && product_id != d.productId)) continue;
        auto* info = new hid_device_info{};
        info->path = strdup(d.path.c_str());
        info->vendor_id = d.vendorId;
        info->product_id = d.productId;
        info->serial_number = fakehid::wideCopy(L"");
        info->manufacturer_string = fakehid::wideCopy(L"Tarvex Test");
        info->product_string = d.product.empty() ? nullptr : fakehid::wideCopy(d.product);
        info->usage_page = 0x01;
        info->usage = 0x04;  // generic desktop joystick
        info->interface_number = 0;
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        // Read before the node holding it is deleted.
        hid_device_info* next = devs->next;
        free(devs->path);
        delete[] devs->serial_number;
        delete[] devs->manufacturer_string;
        delete[] devs->product_string;
        delete devs;
        devs = next;
    }
}

hid_device* hid_open_path(const char* path) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (const fakehid::Device& d : s.devices) {
        if (d.path != path) continue;
        if (d.refuseOpen) return nullptr;
        auto* h = new hid_device_{};
        h->path = path;
        s.handles.insert(h);
        ++s.counters.opened;
        s.changed.notify_all();
        return h;
    }
    return nullptr;
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!fakehid::usable(s, dev)) return -1;
    ++s.counters.reads;
    s.changed.notify_all();
    const auto ready = [&] { return dev->gone || dev->failNext || !dev->reports.empty(); };
    const auto stalled = [&] { return s.stalled.count(dev->path) != 0 && !dev->gone; };
    // A fixed deadline, so wake-ups for unrelated changes do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    s.changed.wait_until(lock, deadline, ready);
    // Has no time limit, and a report that arrives during the stall is still delivered below.
    s.changed.wait(lock, [&] { return !stalled(); });
    // Checked first, so reports still queued at unplugging are never delivered. A failed transfer,
    // in contrast, leaves the queue intact for the next read.
    if (dev->gone) return -1;
    if (dev->failNext) {
        dev->failNext = false;
        return -1;
    }
    if (dev->reports.empty()) return 0;
    std::vector<std::uint8_t> report = std::move(dev->reports.front());
    dev->reports.pop_front();
    s.changed.notify_all();
    // A report longer than the buffer is cut and its rest lost: 64 bytes read into 8 return 8.
    const size_t n = std::min(length, report.size());
    std::memcpy(data, report.data(), n);
    return static_cast<int>(n);
}

void hid_close(hid_device* dev) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A close after hid_exit stops here, leaving the handle counted as open until reset frees it.
    if (!fakehid::usable(s, dev)) return;
    s.handles.erase(dev);
    delete dev;
    ++s.counters.closed;
    s.changed.notify_all();
}

}  // extern "C"
