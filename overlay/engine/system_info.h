// What the engine tells the coordinator about the machine it runs on.
#pragma once

#include <cstddef>
#include <string>

namespace orvix {

// "Linux <kernel release> (<distribution name>)"; the parts that cannot be
// read are left out, down to plain "Linux".
std::string osDescription();

// The machine's host name cut to maxLength bytes (0: no cut); empty when
// it cannot be read.
std::string computerName(std::size_t maxLength);

}  // namespace orvix
