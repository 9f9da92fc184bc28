// tarvex-update PID ARCHIVE FOLDER PROGRAM: installs a verified update of
// the station, started by the station itself just before it quits.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "station/app/installer/installer.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PID ARCHIVE FOLDER PROGRAM\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || pid <= 0) {
        std::fprintf(stderr, "%s: not a process id: %s\n", argv[0], argv[1]);
        return 2;
    }
    // Archive names are UTF-8; the archive library converts them through
    // the locale's character set.
    if (std::setlocale(LC_ALL, "") == nullptr || std::string(std::setlocale(LC_CTYPE, nullptr)) == "C")
        std::setlocale(LC_CTYPE, "C.UTF-8");
    installer::InstallRequest request;
    request.pid = static_cast<pid_t>(pid);
    request.archive = argv[2];
    request.folder = argv[3];
    request.program = argv[4];
    return installer::runInstall(request);
}
