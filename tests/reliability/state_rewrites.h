// What the state-file rewriter writes, shared by the rewriter program and
// the test that kills it: the folder's machine sources, the contents of
// version n of each file, and the checks that tell a version of ours from
// anything else.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "overlay/client/config.h"
#include "overlay/protocol/x25519.h"

namespace orvix::test {

// The four state files a killed writer may leave behind.
enum class StateFile { DeviceId, Identity, PeerPins, Config };

// The name used on the rewriter's command line ("device.id", ...), and back.
std::string stateFileName(StateFile file);
bool stateFileFromName(const std::string& name, StateFile& file);

// Points this process at no hardware serial and at a fixed machine
// fingerprint, so the rewriter and the test seal and open the same way.
void useRewriteMachineSources();

// Writes version n (n >= 1) of the file into the folder, through the same
// calls the library makes when it writes that file. False when the write
// failed.
bool writeStateVersion(StateFile file, const std::string& dir, std::uint64_t n);

// Reads the file back with the library's own reader. True when it holds
// one of the versions written above (its number in version); false with a
// description of what was found otherwise.
bool readStateVersion(StateFile file, const std::string& dir, std::uint64_t& version,
                      std::string& what);

}  // namespace orvix::test
