// The raw machine sources behind the hardware serial and the fingerprint,
// read from the places that machineSources() names. Internal to the
// configuration code.
#pragma once

#include <cstddef>
#include <string>

#include "overlay/protocol/bytes.h"

namespace orvix {

// Largest SMBIOS table read, header included.
inline constexpr std::size_t kSmbiosMaxSize = 1 << 20;

// The SMBIOS data as the firmware-table query gives it: an 8-byte header
// (calling method, major and minor version, DMI revision, table length)
// made up in front of the kernel's structure table. False when the table
// is absent, unreadable or larger than kSmbiosMaxSize.
bool readSmbiosData(Bytes& data);

// The machine id as stored, without its line end; empty when no file
// holds one.
std::string readMachineId();

// The computer name; empty when there is none.
std::string readHostName();

}  // namespace orvix
