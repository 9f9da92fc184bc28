// Starting the station again: posix_spawn with an argument vector (no
// shell), from its own folder, not waited for.
#include <spawn.h>
#include <string.h>

#include "station/app/installer/installer.h"

extern char** environ;

namespace installer {

bool restartProgram(const std::string& folder, const std::string& program, std::string& error) {
    if (program.empty() || program == "." || program == ".." ||
        program.find('/') != std::string::npos) {
        error = "not a program name: " + program;
        return false;
    }
    std::string path = folder + "/" + program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int status = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        error = "cannot start " + path + ": " + ::strerror(status);
        return false;
    }
    return true;
}

}  // namespace installer
