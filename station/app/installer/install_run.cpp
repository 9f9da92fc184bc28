// The installer's sequence, in the order the station's update has always
// run: wait, unpack, copy, clean up, log, start the station again.
#include <filesystem>
#include <system_error>

#include "station/app/installer/installer.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

// False with the reason in error; note then says what became of the old
// files when the copy had begun.
bool install(const InstallRequest& request, const fs::path& folder, std::string& error,
             std::string& note) {
    logLine(folder, "installing update");
    if (!checkInstallationFolder(folder, error)) return false;
    std::error_code ec;
    const fs::path unpacked = folder / kUnpackFolder;
    fs::remove_all(unpacked, ec);
    if (ec) {
        error = "cannot remove " + unpacked.string() + ": " + ec.message();
        return false;
    }
    // A backup folder left by an incomplete rollback holds the only copy of
    // older files: copyTree refuses to run over it rather than lose them.
    if (!extractArchive(request.archive, unpacked, error)) return false;
    if (!checkTargetFolders(unpacked, folder, error)) return false;

    CopyOutcome outcome;
    if (!copyTree(unpacked, folder, folder / kBackupFolder, outcome, error)) {
        if (outcome.rolledBack) {
            note = outcome.rollbackComplete
                       ? "rolled back, the previous version is restored (" +
                             std::to_string(outcome.filesRestored) + " files put back)"
                       : "rollback incomplete, the older files are kept in " +
                             std::string(kBackupFolder);
        }
        return false;
    }
    fs::remove_all(unpacked, ec);
    fs::remove(request.archive, ec);
    // The station downloads into a private folder of its own; it goes with
    // the archive once empty.
    const fs::path downloadFolder = fs::path(request.archive).parent_path();
    if (downloadFolder.filename().string().rfind("tarvex_update-", 0) == 0)
        fs::remove(downloadFolder, ec);
    return true;
}

}  // namespace

int runInstall(const InstallRequest& request) {
    // The station is given its time to end; the install goes on regardless.
    waitForProcessEnd(request.pid, request.exitWait);

    std::error_code ec;
    const fs::path folder = fs::canonical(request.folder, ec);
    std::string error;
    std::string note;
    bool ok = false;
    if (ec) {
        error = "no installation folder " + request.folder + ": " + ec.message();
    } else {
        ok = install(request, folder, error, note);
    }
    const std::string logFolder = ec ? request.folder : folder.string();
    if (ok) {
        logLine(logFolder, "installed ok");
    } else {
        logLine(logFolder, "FAILED: " + error);
        if (!note.empty()) logLine(logFolder, note);
        fs::remove_all(fs::path(logFolder) / kUnpackFolder, ec);
        writeFailedMarker(logFolder);
    }
    std::string restartError;
    if (!restartProgram(logFolder, request.program, restartError))
        logLine(logFolder, "FAILED: " + restartError);
    return ok ? 0 : 1;
}

}  // namespace installer
