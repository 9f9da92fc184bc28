// The steps of the station's update installer (tarvex-update): it waits
// for the station to end, unpacks the verified archive beside it, copies
// the unpacked tree over the installation folder (undoing every change when
// a step fails), logs the outcome and starts the station again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace installer {

// Folder names inside the installation folder that the installer owns.
inline constexpr const char* kUnpackFolder = "_update_tmp";
inline constexpr const char* kBackupFolder = "_update_backup";
inline constexpr const char* kLogFile = "update_install.log";
inline constexpr const char* kFailedFile = "update_failed.txt";

// How long the installer waits for the station to end before going on.
inline constexpr std::chrono::milliseconds kExitWait{30000};

// True when the process has ended (or never existed) within the limit;
// false when it is still running then.
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);

// Unpacks the zip archive into destination (created when missing). Every
// entry is checked before anything is written: an absolute name, a ".."
// part, a name in one of the installer's own folders, a link whose target
// leaves the destination (followed through the archive's other links), a
// hard link outside it, and any device, pipe or socket refuse the whole
// archive. Set-id bits are dropped. An entry that cannot be written where
// its name says, or whose data does not match its checksum or size, fails
// the unpacking too (what was written before stays). False with the reason
// in error.
bool extractArchive(const std::string& archive, const std::string& destination,
                    std::string& error);

// The installation folder, and every folder of it that the unpacked tree
// at source is copied into, must be the installing user's alone: owned by
// that user, neither group nor others allowed to write. False with the
// folder and the reason in error otherwise; checkInstallationFolder comes
// before anything is unpacked there, checkTargetFolders before the copy.
bool checkInstallationFolder(const std::string& folder, std::string& error);
bool checkTargetFolders(const std::string& source, const std::string& target, std::string& error);

// What copyTree did.
struct CopyOutcome {
    std::size_t filesWritten = 0;   // files and links placed in the target
    std::size_t filesReplaced = 0;  // of which replaced an older one
    bool rolledBack = false;        // a failure undid the copy
    std::size_t filesRestored = 0;  // older files put back by the rollback
    bool rollbackComplete = true;   // every change was undone
};

// Copies the tree at source over target: folders created where missing,
// files and links put in place of older ones, which are first moved aside
// into backup (a folder that must not exist yet; it is removed afterwards).
// Nothing is written through a link that stands in the target. When a
// step fails, every file placed is removed, every older one moved back and
// every folder made removed again; the backup is kept only when that undo
// was incomplete. False with the reason in error.
bool copyTree(const std::string& source, const std::string& target, const std::string& backup,
              CopyOutcome& outcome, std::string& error);

// Appends "yyyy-MM-dd HH:mm:ss message" (local time, CR LF) to the
// installation's update_install.log.
void logLine(const std::string& folder, const std::string& message);

// Writes update_failed.txt into the installation folder.
void writeFailedMarker(const std::string& folder);

// Starts folder/program (program is a plain file name) with the folder as
// its working directory and does not wait for it. False with the reason in
// error.
bool restartProgram(const std::string& folder, const std::string& program, std::string& error);

// What the station hands the installer.
struct InstallRequest {
    pid_t pid = 0;             // the station's process, waited for first
    std::string archive;       // the verified update archive
    std::string folder;        // the installation folder
    std::string program;       // the executable's file name in that folder
    std::chrono::milliseconds exitWait = kExitWait;
};

// The whole install: wait, check that no one else may write the folder,
// unpack into the folder's _update_tmp, check the folders the copy enters,
// copy over the folder, remove the unpacked tree and the archive, log each outcome;
// on failure log it, write update_failed.txt and leave the old files in
// place. The program is started again in both cases. 0 on success, 1 on
// failure.
int runInstall(const InstallRequest& request);

}  // namespace installer
