// The private folder a download is written into.
#pragma once

#include <QString>

// Creates a new folder under the system's temporary directory that only the
// user can enter (mode 0700, a name no other user can foresee or plant);
// empty on failure.
QString makePrivateTempFolder();
