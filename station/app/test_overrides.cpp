/*
 * Reads three environment variables into one TestOverrides. The ports count only as a complete
 * set: one bad entry leaves them all unset.
 */
#include "station/app/test_overrides.h"

#include <QStringList>

#include <cstdio>

TestOverrides readTestOverrides() {
    TestOverrides out;
    out.appDir = qEnvironmentVariable("TARVEX_TEST_APP_DIR");
    out.instanceSuffix = qEnvironmentVariable("TARVEX_TEST_INSTANCE");
    const QString ports = qEnvironmentVariable("TARVEX_TEST_LOCAL_PORTS");
    if (ports.isEmpty()) return out;
    const QStringList parts = ports.split(QLatin1Char(','));
    quint16 values[4] = {};
    bool ok = parts.size() == 4;
    for (int i = 0; ok && i < 4; ++i) {
        const uint v = parts[i].toUInt(&ok);
        // Zero and anything above 65535 clear ok, which also ends the loop: "8080,0,22,2222" stops
        // at i = 1.
        ok = ok && v > 0 && v < 65536;
        values[i] = static_cast<quint16>(v);
    }
    if (!ok) {
        std::fprintf(stderr, "Tarvex.Velto: TARVEX_TEST_LOCAL_PORTS ignored: want four ports, comma-separated\n");
        return out;
    }
    out.ports = LocalPorts{values[0], values[1], values[2], values[3]};
    return out;
}
