// The program's test switches: environment variables named for the tests,
// read once at start, that let several copies of the program run side by
// side on one machine without touching each other's files and ports. With
// none of them set the program behaves as installed.
//
//   TARVEX_TEST_APP_DIR      the program folder (its files, logs, records)
//   TARVEX_TEST_LOCAL_PORTS  "bridge,video,ssh,sshFallback" local ports
//   TARVEX_TEST_INSTANCE     a suffix to the single-instance lock's name
#pragma once

#include <QString>

#include <optional>

#include "station/base/local_ports.h"

struct TestOverrides {
    QString appDir;
    std::optional<LocalPorts> ports;
    QString instanceSuffix;
};

// The switches that are set; a malformed port list is ignored with a
// warning on standard error.
TestOverrides readTestOverrides();
