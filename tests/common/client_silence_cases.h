// The cases of an SSH opener's rule for clients that never speak, shared by
// the station's tunnel tests and the console's: an ssh client speaks first,
// so a client that has sent nothing a few seconds after it was accepted
// loses its channel whatever the board answered, and one that spoke,
// before the board's answer or after it, keeps it.
#pragma once

#include <string>

namespace orvix::testing {

struct ClientSilenceCase {
    const char* name;
    bool speaksBeforeOpenOk;
    bool speaksAfterOpenOk;
    bool closed;
};

inline const ClientSilenceCase kClientSilenceCases[] = {
    {"Silent", false, false, true},
    {"SpokeBeforeTheBoardAnswered", true, false, false},
    {"SpokeAfterTheBoardAnswered", false, true, false},
};

// The case's name as the test's name.
inline std::string clientSilenceName(const ClientSilenceCase& c) { return c.name; }

}  // namespace orvix::testing
