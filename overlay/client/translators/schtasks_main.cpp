// schtasks for this platform: the logon task that the client creates,
// queries and deletes, kept as an XDG autostart entry
// (<config home>/autostart/<task name>.desktop).
//   schtasks /Query /TN name               exit 0 when the entry exists, else 1
//   schtasks /Delete /F /TN name           exit 0, or 1 when there is none
//   schtasks /Create /F /TN name /XML file exit 0 when the entry is written
// Any other command line is refused with exit code 2.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "overlay/client/file_io.h"
#include "overlay/client/translators/task_entry.h"
#include "overlay/client/translators/translator.h"

namespace {

using orvix::translator::report;
using orvix::translator::sameWord;

constexpr const char* kProgram = "schtasks";
constexpr int kNoSuchTask = 1;
constexpr int kFailed = 3;

struct Request {
    std::string verb;  // Query, Delete or Create
    bool force = false;
    std::string taskName;
    std::string xmlPath;
};

bool parseRequest(const std::vector<std::string>& args, Request& r) {
    if (args.empty()) return false;
    for (const char* verb : {"/Query", "/Delete", "/Create"}) {
        if (sameWord(args[0], verb)) r.verb = verb + 1;
    }
    if (r.verb.empty()) return false;
    bool haveName = false, haveXml = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (sameWord(args[i], "/F") && !r.force) {
            r.force = true;
        } else if (sameWord(args[i], "/TN") && !haveName && i + 1 < args.size()) {
            r.taskName = orvix::translator::unquote(args[++i]);
            haveName = true;
        } else if (sameWord(args[i], "/XML") && !haveXml && i + 1 < args.size()) {
            r.xmlPath = orvix::translator::unquote(args[++i]);
            haveXml = true;
        } else {
            return false;
        }
    }
    if (!haveName) return false;
    if (r.verb == "Query") return !r.force && !haveXml;
    if (r.verb == "Delete") return r.force && !haveXml;
    return r.force && haveXml;  // Create replaces, as /F asks
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

int create(const std::string& folder, const std::string& entryPath, const Request& r) {
    orvix::Bytes xml;
    if (!orvix::readFile(r.xmlPath, xml)) {
        return report(kProgram, "cannot read the task description " + r.xmlPath, kFailed);
    }
    orvix::translator::TaskAction action;
    std::string error;
    if (!orvix::translator::parseTaskDescription(xml, action, error)) {
        return report(kProgram, error, kFailed);
    }
    if (!orvix::ensureDir(folder, &error)) return report(kProgram, error, kFailed);
    const std::string entry = orvix::translator::desktopEntry(r.taskName, action);
    if (orvix::replaceFile(entryPath, orvix::Bytes(entry.begin(), entry.end()), &error) !=
        orvix::ReplaceResult::Ok) {
        return report(kProgram, error, kFailed);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Request r;
    if (!parseRequest(orvix::translator::arguments(argc, argv), r)) {
        return report(kProgram, "unknown command line");
    }
    if (!orvix::translator::isValidTaskName(r.taskName)) {
        return report(kProgram, "not a task name: \"" + r.taskName + "\"");
    }
    const std::string folder = orvix::translator::autostartFolder();
    if (folder.empty()) return report(kProgram, "no home folder for the autostart entry", kFailed);
    const std::string entryPath = folder + "/" + r.taskName + ".desktop";

    if (r.verb == "Query") return exists(entryPath) ? 0 : kNoSuchTask;
    if (r.verb == "Delete") {
        if (!exists(entryPath)) return kNoSuchTask;
        return orvix::removeFile(entryPath) ? 0
                                            : report(kProgram, "cannot remove " + entryPath, kFailed);
    }
    return create(folder, entryPath, r);
}
