#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/proxy.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = orvix::console::runProxy(argc > 0 ? argv[0] : "orvssh", args);
    std::fflush(stdout);
    std::fflush(stderr);
    // The board menu may still wait on standard input in a task of its
    // own; the process ends without waiting for it.
    _exit(status);
}
