// A process of the user nobody that keeps connections to a loopback port
// open without a word (tests/common/silent_connections.h), started with
// posix_spawn as the other children of the console's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/silent_connections.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/sshd_server.h"
#include "tests/console/temp_dir.h"

namespace orvix::console::testing {

// Keeps `count` connections to 127.0.0.1 at the port until its input ends.
class NobodyConnections {
public:
    NobodyConnections(const TempDir& dir, std::uint16_t port, int count) : out_(dir.file("nobody.out")) {
        const std::string script = std::string(orvix::testing::kSilentConnectionsScript) +
                                   "print('holding', flush=True)\n"
                                   "sys.stdin.read()\n";
        pid_ = spawnWithInputPipe({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   "/usr/bin/python3", "-c", script, std::to_string(port), std::to_string(count)},
                                  input_, out_, dir.file("nobody.err"));
    }
    ~NobodyConnections() { release(); }
    bool holding() const {
        return waitUntil(
            [&] {
                std::ifstream in(out_, std::ios::binary);
                const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return out.find("holding") != std::string::npos;
            },
            std::chrono::seconds(60));
    }
    // Ends its input; it closes its connections and exits.
    void release() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) waitExit(pid_);
        pid_ = -1;
    }

private:
    std::string out_;
    int input_ = -1;
    pid_t pid_ = -1;
};

}  // namespace orvix::console::testing
