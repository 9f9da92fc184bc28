/*
 * Builds a label from the model and serial files below a root folder. The model decides first:
 * with no match the result is empty and the serial is not read. Otherwise the serial comes from
 * the device tree, then cpuinfo, then the host name.
 */
#include "console/device_label.h"

#include <fstream>
#include <iterator>

#include "console/text.h"

namespace orvix::console {
namespace {

// The file whole, NUL bytes removed and white space trimmed; empty when
// it cannot be read.
std::string readClean(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    // Device-tree strings end in a NUL byte, which would otherwise become part of the label.
    for (char c : text) {
        if (c != '\0') out += c;
    }
    return trimSpace(out);
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// The first line beginning with "Serial" decides, even when it has no colon and so yields an empty
// result.
std::string cpuinfoSerial(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Serial", 0) != 0) continue;
        const std::size_t colon = line.find(':');
        return colon == std::string::npos ? std::string() : trimSpace(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

std::string DeviceLabel(const std::string& hostname, const std::string& root) {
    const std::string base = root.empty() || root.back() == '/' ? root : root + "/";
    const std::string model = lower(readClean(base + "proc/device-tree/model"));
    if (model.empty()) return {};
    std::string prefix;
    // The specific models must come first, since "raspberry pi 4 model b" also contains "raspberry
    // pi" and would get the plain prefix.
    if (model.find("raspberry pi 5") != std::string::npos) prefix = "rpi5";
    else if (model.find("raspberry pi 4") != std::string::npos) prefix = "rpi4";
    else if (model.find("raspberry pi") != std::string::npos) prefix = "rpi";
    else return {};
    std::string serial = readClean(base + "proc/device-tree/serial-number");
    if (serial.empty()) serial = cpuinfoSerial(base + "proc/cpuinfo");
    return prefix + ":" + (serial.empty() ? hostname : serial);
}

}  // namespace orvix::console
