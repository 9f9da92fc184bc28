/*
 * Queries, creates and deletes the logon task by building schtasks command lines and judging them
 * by exit code alone. Enabling collects the executable path and user id, renders them into an XML
 * description, stores that in a freshly made private folder and passes the file to schtasks. The
 * file must exist until schtasks returns and must be deleted before its folder, which can only be
 * removed empty. Nothing is remembered here between calls.
 */
#include "overlay/client/autostart.h"

#include "overlay/client/autostart_system.h"
#include "overlay/client/autostart_task.h"
#include "overlay/client/file_io.h"
#include "overlay/client/system_command.h"
#include "overlay/client/text.h"

namespace orvix {

namespace {

constexpr const char* kDescriptionFile = "orvix-autostart.xml";

// The description as the scheduler reads it: UTF-16LE after a byte-order
// mark, no terminating zero.
Bytes utf16File(const std::string& text) {
    // One UTF-16 unit becomes two bytes, low byte first: "A" (0x0041) is written as 41 00. A
    // character beyond 0xFFFF is two units and so four bytes.
    const std::u16string wide = utf8ToWide(text);
    Bytes out{0xFF, 0xFE};
    out.reserve(2 + wide.size() * 2);
    for (char16_t unit : wide) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

}  // namespace

bool autostartEnabled() {
    return runCommandLine(std::string("schtasks /Query /TN ") + quoteArg(kAutostartTaskName),
                          nullptr) == 0;
}

bool setAutostart(bool enable, std::string& error) {
    if (!enable) {
        const int code =
            runCommandLine(std::string("schtasks /Delete /F /TN ") + quoteArg(kAutostartTaskName),
                           nullptr);
        // schtasks exits with 1 when the task does not exist, so switching autostart off twice
        // succeeds both times.
        if (code == 0 || code == 1) return true;
        error = "schtasks delete failed (exit " + std::to_string(code) + ")";
        return false;
    }

    const std::string executable = runningExecutablePath();
    const std::string user = currentUserId();
    if (user.empty()) {
        error = "cannot resolve the current user SID";
        return false;
    }
    // A fixed name in the shared temporary folder could be planted or read
    // by another user; a fresh private folder can be neither.
    const std::string folder = makePrivateTempFolder();
    const std::string path = joinPath(folder, kDescriptionFile);
    // The tests run left to right: an empty folder or executable stops the chain before writeFile,
    // so nothing is written outside the private folder.
    if (folder.empty() || executable.empty() ||
        !writeFile(path, utf16File(taskDescription(user, executable)))) {
        // A failed write can leave a partial file, and that would keep the folder from being
        // removed.
        if (!folder.empty()) removeFile(path);
        removePrivateTempFolder(folder);
        error = "cannot write the task description";
        return false;
    }
    const int code = runCommandLine(std::string("schtasks /Create /F /TN ") +
                                        quoteArg(kAutostartTaskName) + " /XML " + quoteArg(path),
                                    nullptr);
    // Cleaning up before looking at the exit code covers success and failure alike.
    removeFile(path);
    removePrivateTempFolder(folder);
    if (code == 0) return true;
    error = "schtasks create failed (exit " + std::to_string(code) + ")";
    return false;
}

}  // namespace orvix
