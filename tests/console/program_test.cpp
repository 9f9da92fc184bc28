// The real orvssh binary as a child process: exit statuses, usage errors,
// key lookup, listeners, the PID file, the status endpoint and shutdown on
// an interrupt. Every run has its own state folder and its own ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "console/cli.h"
#include "console/machine_id.h"
#include "console/tcp.h"
#include "overlay/client/config.h"
#include "overlay/protocol/secretkey.h"
#include "tests/console/blob_writer.h"
#include "tests/console/child_process.h"
#include "tests/console/channel_test_support.h"
#include "tests/console/fake_board.h"
#include "tests/console/temp_dir.h"

// Runs the program through Child in a fresh TempDir and judges it from outside, by exit status,
// output text, sockets and files. Runs that should fail or print help are simply waited for. Runs
// that should serve are polled on stderr until the ready line appears, because their listeners
// cannot be counted on before it, and are then interrupted and must exit with 0. Loopback keys let
// a run pass the key check without a real coordinator.
extern char** environ;

namespace orvix::console::testing {
namespace {

// A key whose coordinator is a loopback address where nothing answers.
std::string loopbackKey(int n) {
    SecretKey key;
    key.Address = "127.0.0." + std::to_string(n);
    key.Password = "0badc0de";
    std::string text;
    std::string error;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions returning
    // void.
    EXPECT_TRUE(encodeSecretKey(key, text, error)) << error;
    return text;
}

struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

TEST(OrvsshProgram, UsageErrorsExitWithTwo) {
    const std::vector<UsageCase> cases = {
        {{"-port", "0"}, "invalid value \"0\" for flag -port: port must be 1..65535"},
        {{"-port", "70000"}, "invalid value \"70000\" for flag -port: port must be 1..65535"},
        {{"-port", "ssh"}, "invalid value \"ssh\" for flag -port: parse error"},
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-key"}, "flag needs an argument: -key"},
    };
    for (const UsageCase& c : cases) {
        TempDir dir;
        Child child(dir, c.args);
        EXPECT_EQ(child.wait(), 2) << c.message;
        // rfind with position 0 can match only at the start, so the message must open stderr, with
        // the usage text on the next line. What follows "Usage of " is left open.
        EXPECT_EQ(child.err().rfind(std::string(c.message) + "\nUsage of ", 0), 0u) << child.err();
    }
}

TEST(OrvsshProgram, HelpExitsWithZero) {
    TempDir dir;
    Child child(dir, {"-h"});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), flagHelp(ORVSSH_BINARY));
}

TEST(OrvsshProgram, NoKeyPrintsTheUsageTextAndExitsWithTwo) {
    TempDir dir;
    Child child(dir, {"-keyfile", dir.file("missing.key")});
    EXPECT_EQ(child.wait(), 2);
    // With no key the usage text goes to stdout and stderr stays empty, unlike a flag error, which
    // also exits with 2 but writes to stderr.
    EXPECT_EQ(child.out(), usageText());
    EXPECT_EQ(child.err(), "");
}

struct FatalCase {
    std::vector<std::string> args;
    const char* line;
};

TEST(OrvsshProgram, BadKeyOrMacIsFatal) {
    const std::string key = loopbackKey(1);
    // The second key is valid hex but has 16 characters, not 18. The third case has a good key, so
    // only the MAC can fail, and its expected text stops before the parser's own reason.
    const std::vector<FatalCase> cases = {
        {{"-key", "not a key"}, "❌ неверный ключ сети: not a hex string"},
        {{"-key", "0123456789abcdef"}, "❌ неверный ключ сети: not 18 hex characters"},
        {{"-key", key, "-mac", "02:00:00"}, "❌ неверный MAC борта \"02:00:00\": "},
    };
    for (const FatalCase& c : cases) {
        TempDir dir;
        Child child(dir, c.args);
        EXPECT_EQ(child.wait(), 1) << c.line;
        EXPECT_TRUE(child.errHas(c.line)) << child.err();
    }
}

TEST(OrvsshProgram, RunsUntilInterruptedAndCleansUp) {
    TempDir dir;
    const std::uint16_t port = freePort();
    // The spaces around the key must not make it invalid: the run still has to reach the ready
    // line.
    Child child(dir, {"-key", " " + loopbackKey(41) + " ", "-port", std::to_string(port)}, {"ORVSSH_VERBOSE=1"});
    const std::string ready = "SSH-прокси готов: 127.0.0.1:" + std::to_string(port) +
                              " — подключайтесь: ssh -p" + std::to_string(port) + " root@127.0.0.1";
    ASSERT_TRUE(waitUntil([&] { return child.errHas(ready); })) << child.err();
    const std::string pidFile = dir.file("xdg/Tarvex/orvix.pid");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(pidFile); })) << child.err();
    EXPECT_EQ(readAll(pidFile), std::to_string(child.pid()) + "\n");

    // No board yet: both listeners refuse connections.
    for (bool v6 : {false, true}) {
        // Connecting succeeds even though the channel is refused; the refusal shows as recv
        // returning 0 (closed) or -1 (reset).
        const int fd = connectLoopback(port, v6);
        ASSERT_GE(fd, 0) << v6;
        char c;
        EXPECT_LE(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
    // One refusal line is due per connection, so the second search starts just past the first
    // match. The client may see the close before the line is logged, hence the polling.
    EXPECT_TRUE(waitUntil([&] {
        const std::string e = child.err();
        const std::string line = "борт ещё не найден в сети — соединение отклонено";
        const std::size_t first = e.find(line);
        return first != std::string::npos && e.find(line, first + 1) != std::string::npos;
    }));

    // The status endpoint, at the address its verbose line names.
    std::smatch m;
    // The match results point into this string, so it must outlive the lambda and stay unchanged
    // until the port is read from m[1].
    std::string err = child.err();
    ASSERT_TRUE(waitUntil([&] {
        err = child.err();
        return std::regex_search(err, m, std::regex("status endpoint listening addr=127\\.0\\.0\\.1:([0-9]+)"));
    })) << err;
    httplib::Client http("127.0.0.1", std::stoi(m[1].str()));
    auto res = http.Get("/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto doc = nlohmann::ordered_json::parse(res->body);
    // ordered_json keeps the keys in the order they were sent, so begin() is the first field of
    // the reply.
    EXPECT_EQ(doc.begin().key(), "connected");
    EXPECT_EQ(doc["connected"], false);
    // The host is the address that loopbackKey(41) put into the key.
    EXPECT_EQ(doc["server"], "127.0.0.41:3457");
    EXPECT_EQ(doc["version"], "1.0.0");
    EXPECT_EQ(doc["mac"], doc["device_id"]);
    auto rebound = http.Get("/status", {{"Host", "attacker.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);

    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.errHas("остановка — каналы закрываем"));
    // Checked only after wait() has returned, as the file is removed during shutdown.
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST(OrvsshProgram, KeyComesFromTheGroundStationsBlob) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("xdg/Tarvex"));
    const std::string id = consoleMachineId();
    // The blob must be in place before the child starts, and its key comes from this machine's id.
    // No -key is passed, so the ready line depends on this file.
    writeFile(dir.file("xdg/Tarvex/activation.keybin"), testBlob(loopbackKey(42), testBlobKey(id)));
    const std::uint16_t port = freePort();
    Child child(dir, {"-port", std::to_string(port)});
    ASSERT_TRUE(waitUntil([&] { return child.errHas("SSH-прокси готов"); })) << child.err();
    EXPECT_TRUE(child.errHas("ключ сети взят из " + dir.file("xdg/Tarvex/activation.keybin")));
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

TEST(OrvsshProgram, PortTakenOnBothAddressesIsFatal) {
    TempDir dir;
    TcpListener v4;
    TcpListener v6;
    std::string error;
    ASSERT_TRUE(v4.listen("127.0.0.1", 0, error)) << error;
    // IPv6 takes the port number the system gave the IPv4 listener, so the child finds the same
    // port taken on both addresses.
    const bool haveV6 = v6.listen("::1", v4.port(), error);
    if (!haveV6) GTEST_SKIP() << "no ::1 here: " << error;
    const std::string port = std::to_string(v4.port());
    Child child(dir, {"-key", loopbackKey(43), "-port", port});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(child.errHas("❌ не могу занять порт " + port + " (listen tcp 127.0.0.1:" + port))
        << child.err();
    EXPECT_TRUE(child.errHas(") — он занят? запустите с -port 2222"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("xdg/Tarvex/orvix.pid")));
}

TEST(OrvsshProgram, PortTakenOnIpv4OnlyWarnsAndServesIpv6) {
    TempDir dir;
    TcpListener v4;
    std::string error;
    ASSERT_TRUE(v4.listen("127.0.0.1", 0, error)) << error;
    const std::string port = std::to_string(v4.port());
    Child child(dir, {"-key", loopbackKey(44), "-port", port});
    ASSERT_TRUE(waitUntil([&] { return child.errHas("SSH-прокси готов: 127.0.0.1:" + port); })) << child.err();
    EXPECT_TRUE(child.errHas("⚠️ IPv4-прокси 127.0.0.1:" + port + " не поднялся: listen tcp 127.0.0.1:" + port));
    const int fd = connectLoopback(v4.port(), true);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    child.interrupt();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace orvix::console::testing
