// Whole-file reads and writes, the atomic replacement of a file and the
// state directory's path helpers. Files written here are private to the
// user (mode 0600) and directories created here are 0700, since they hold
// the device's sealed identity.
#pragma once

#include <string>
#include <string_view>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Outcome of a read that tells a missing file from one that is there but
// cannot be read, so that callers never replace a file they merely failed
// to read.
enum class ReadStatus {
    Ok,       // the whole file was read
    Missing,  // no file at the path
    Failed,   // the file (or its folder) is there but could not be read
};

// Reads the whole file at path into content (replaced only on Ok). A
// symbolic link at the path is not followed and counts as Failed. On
// Failed, error (when given) names the call, the system's text and code.
ReadStatus readFileStatus(const std::string& path, Bytes& content, std::string* error = nullptr);

// True when the whole file could be read; content then holds its bytes and
// is otherwise left unchanged. A read error part-way through is a failure.
bool readFile(const std::string& path, Bytes& content);

// Creates or truncates the file (mode 0600, never through a symbolic link)
// and writes every byte, then flushes it to disk. False on any failure;
// error (when given) then names the failed call.
bool writeFile(const std::string& path, const Bytes& content, std::string* error = nullptr);

// Moves the temporary file over the target in one atomic rename and flushes
// the directory entry. True when the temporary file now stands at the target.
bool installFile(const std::string& temporary, const std::string& target,
                 std::string* error = nullptr);

// Outcome of replaceFile: which of its two steps failed, if any.
enum class ReplaceResult { Ok, WriteFailed, InstallFailed };

// Writes content to path + ".tmp", then installs it over path, so the
// target holds either its old or its new content, never a partial one. The
// temporary file is removed when either step fails; error (when given)
// then names the failed call.
ReplaceResult replaceFile(const std::string& path, const Bytes& content,
                          std::string* error = nullptr);

// Removes the file; true when it is gone afterwards (missing counts).
bool removeFile(const std::string& path);

// Creates the directory and its missing parents, each with mode 0700.
// Nothing for an empty text. True when the directory exists afterwards;
// error (when given) otherwise names the failed call.
bool ensureDir(const std::string& directory, std::string* error = nullptr);

// The directory and the name joined with "/": the name alone for an empty
// directory, no second separator when the directory already ends in "/"
// or "\".
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace orvix
