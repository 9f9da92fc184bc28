/*
 * Runs a command line through the replacement runner if one is set, otherwise through the process
 * helper.
 */
#include "overlay/client/system_command.h"

#include <mutex>
#include <utility>

#include "overlay/client/process.h"
#include "overlay/client/text.h"

namespace orvix {

namespace {

std::mutex& runnerMutex() {
    static std::mutex m;
    return m;
}

CommandLineRunner& runnerSlot() {
    static CommandLineRunner runner;
    return runner;
}

}  // namespace

int runCommandLine(const std::string& commandLine, const std::atomic<bool>* cancel) {
    // Copied under the lock but called after its release, so a slow runner blocks no other caller
    // and may itself replace the slot.
    CommandLineRunner runner;
    {
        std::lock_guard<std::mutex> lock(runnerMutex());
        runner = runnerSlot();
    }
    if (runner) return runner(commandLine, cancel);
    return runProcess(utf8ToWide(commandLine), cancel);
}

void setCommandLineRunnerForTests(CommandLineRunner runner) {
    std::lock_guard<std::mutex> lock(runnerMutex());
    runnerSlot() = std::move(runner);
}

}  // namespace orvix
