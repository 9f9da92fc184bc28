// Which program of the suite this process is. Both link one library; the
// few places where the console tool behaves differently (texts, trimming,
// a machine without a fingerprint) ask here. Set once at start-up.
#pragma once

namespace orvix {

enum class ClientProgram {
    Station,  // the windowed ground station (the default)
    Console,  // the console SSH proxy
};

// Selects the behaviour of the calling program for the whole process.
void setClientProgram(ClientProgram program);

// The program selected for this process; Station until set.
ClientProgram clientProgram();

}  // namespace orvix
