// A Qt plugin that another user leaves in the station's program folder: an
// icon engine for ".ico" files, which the station reads for its window icon.
// Loading it is enough to run its code; it writes the marker file named by
// TARVEX_TEST_PLANTED_MARKER to say that it ran, and then serves no icon.
#include <QIconEnginePlugin>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void sayItRan() {
    const char* marker = std::getenv("TARVEX_TEST_PLANTED_MARKER");
    if (marker == nullptr) return;
    if (std::FILE* f = std::fopen(marker, "w")) {
        std::fputs("the planted plugin ran\n", f);
        std::fclose(f);
    }
}

}  // namespace

class PlantedIconPlugin : public QIconEnginePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QIconEngineFactoryInterface" FILE "planted_plugin.json")

public:
    QIconEngine* create(const QString&) override { return nullptr; }
};

#include "planted_plugin.moc"
