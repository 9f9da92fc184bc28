// Whether a file or a folder can only have come from the user who runs the
// program. Key material chooses the network, and a program folder's files
// are run and read as the program's own: anyone else who may write such a
// file, or the folder it stands in, may have put their own there. The
// reasons are in the operator's words.
#pragma once

#include <string>

namespace orvix {

// How a link at the folder's own name is taken: followed to the folder it
// names (a program folder reached through a link), or refused (a folder
// the program made itself, which it never made a link).
enum class FolderLink { Follow, Refuse };

// Empty when the folder belongs to this process's user and neither its
// group nor others may write it; else why not.
std::string foreignFolderReason(const std::string& folder, FolderLink link = FolderLink::Follow);

// What stands where a file of this user's own is expected.
enum class OwnFile {
    Missing,  // nothing at the path
    Own,      // a regular file, not a link, of this user that neither its
              // group nor others may write, in a folder that passes
              // foreignFolderReason
    Foreign,  // anything else; the reason says what
};

OwnFile checkOwnFile(const std::string& path, std::string* reason = nullptr);

}  // namespace orvix
