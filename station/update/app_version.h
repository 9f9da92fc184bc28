// The ground station's version: shown at start-up and in the main window,
// and compared with the update manifest's.
#pragma once

#include <QString>

inline constexpr char kAppVersion[] = "26.1206.1";

inline QString appVersion() { return QString::fromLatin1(kAppVersion); }
