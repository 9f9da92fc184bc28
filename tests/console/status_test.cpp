/*
 * Checks the status document at two levels: the JSON built from an engine snapshot, and the HTTP
 * endpoint that hands it out. The first tests go from an EngineStatus through BuildStatus to
 * statusBody and compare key order and text, without a socket. The endpoint tests start a real
 * StatusServer on loopback, whose callback supplies the body, and query it over HTTP. Host
 * filtering is covered twice, as a plain function with a fixed port and through requests to a
 * running server.
 */
#include "console/status.h"
#include "console/status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <vector>

namespace orvix::console {
namespace {

// An ordered_json object iterates in insertion order, so comparing this list also catches keys
// that were moved, not just added or lost.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(ConsoleStatus, DocumentBeforeRegistrationHasNullListsAndEmptyTimes) {
    EngineStatus s;
    s.Server = "198.51.100.7:3457";
    s.NetworkID = 123456;
    s.MAC = "02:11:22:33:44:55";
    const auto doc = BuildStatus(s, {"2026-03-01T12:00:05Z"});
    EXPECT_EQ(keysOf(doc),
              (std::vector<std::string>{"connected", "server", "network_id", "mac", "device_id", "ips",
                                        "cidr", "dns", "mtu", "public_endpoint", "last_server_contact",
                                        "bytes_in", "bytes_out", "packets_in", "packets_out",
                                        "relay_enabled", "label", "version", "started_at", "peers"}));
    // The text is compared byte for byte, so the closing newline counts too. Unset lists must come
    // out as null, not [], while unset strings are "". The MAC appears twice, as mac and as
    // device_id.
    EXPECT_EQ(statusBody(doc),
              "{\"connected\":false,\"server\":\"198.51.100.7:3457\",\"network_id\":123456,"
              "\"mac\":\"02:11:22:33:44:55\",\"device_id\":\"02:11:22:33:44:55\",\"ips\":null,"
              "\"cidr\":\"\",\"dns\":\"\",\"mtu\":0,\"public_endpoint\":\"\",\"last_server_contact\":\"\","
              "\"bytes_in\":0,\"bytes_out\":0,\"packets_in\":0,\"packets_out\":0,\"relay_enabled\":false,"
              "\"label\":\"\",\"version\":\"1.0.0\",\"started_at\":\"2026-03-01T12:00:05Z\",\"peers\":null}\n");
}

TEST(ConsoleStatus, PeersKeepTheirKeyOrderAndPath) {
    EngineStatus s;
    s.Connected = true;
    s.IPs = {"10.77.0.2"};
    PeerStatus p;
    p.MAC = "02:00:00:00:00:09";
    p.Name = "<b>&";
    p.IPs = "10.77.0.9";
    p.Path = "relay";
    p.RelayPkts = 4;
    s.Peers.push_back(p);
    const auto doc = BuildStatus(s, {});
    ASSERT_TRUE(doc["peers"].is_array());
    EXPECT_EQ(keysOf(doc["peers"][0]),
              (std::vector<std::string>{"mac", "name", "os", "ips", "endpoint", "path", "established",
                                        "last_recv", "bytes_sent", "bytes_recv", "packets_sent",
                                        "packets_recv", "relay_packets"}));
    EXPECT_EQ(doc["peers"][0]["path"], "relay");
    EXPECT_EQ(doc["ips"], nlohmann::ordered_json::array({"10.77.0.2"}));
    const std::string body = statusBody(doc);
    EXPECT_NE(body.find("\"name\":\"\\u003cb\\u003e\\u0026\""), std::string::npos);
    EXPECT_EQ(body.find('<'), std::string::npos);
}

TEST(ConsoleStatus, TimesAreRfc3339InUtc) {
    EXPECT_EQ(rfc3339Utc(1772366405), "2026-03-01T12:00:05Z");
}

struct HostCase {
    const char* host;
    bool loopback;
};

TEST(ConsoleStatus, OnlyLoopbackNamesPassTheHostCheck) {
    const std::vector<HostCase> cases = {
        {"127.0.0.1", true},          {"127.0.0.1:4000", true}, {"localhost", true},
        {"LocalHost:4000", true},     {"127.0.0.1:4001", false}, {"evil.example", false},
        {"evil.example:4000", false}, {"", false},              {"127.0.0.2", false},
        {"localhost.evil", false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(isLoopbackHost(c.host, 4000), c.loopback) << c.host;
}

class StatusEndpoint : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests can run side by side; port() must then
    // report the one really bound. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start("127.0.0.1:0", error)) << error;
        ASSERT_NE(server.port(), 0);
    }
    StatusServer server{[] { return statusBody(BuildStatus(EngineStatus{}, {"2026-01-01T00:00:00Z"})); }};
};

TEST_F(StatusEndpoint, ServesTheDocumentOnStatusForAnyMethod) {
    httplib::Client client("127.0.0.1", server.port());
    auto get = client.Get("/status");
    // The result is empty when no response arrived, so this must hold before get is dereferenced.
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
    const auto doc = nlohmann::ordered_json::parse(get->body);
    EXPECT_EQ(doc["version"], "1.0.0");
    EXPECT_EQ(doc["started_at"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(get->body.back(), '\n');
    auto post = client.Post("/status", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    auto other = client.Get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

TEST_F(StatusEndpoint, RequestsForAnotherHostNameAreRefused) {
    httplib::Client client("127.0.0.1", server.port());
    const std::vector<std::pair<std::string, int>> cases = {
        {"evil.example", 403},
        {"evil.example:" + std::to_string(server.port()), 403},
        {"localhost:" + std::to_string(server.port()), 200},
        {"localhost", 200},
    };
    for (const auto& [host, status] : cases) {
        auto res = client.Get("/status", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, status) << host;
        if (status == 403) {
            EXPECT_NE(res->body.find("127.0.0.1 or localhost"), std::string::npos);
        }
    }
}

// The first server must stay alive while the second starts, since it is what keeps the port taken.
TEST(ConsoleStatus, TakenAddressIsReported) {
    StatusServer first{[] { return std::string("{}\n"); }};
    std::string error;
    ASSERT_TRUE(first.start("127.0.0.1:0", error)) << error;
    StatusServer second{[] { return std::string("{}\n"); }};
    const std::string address = "127.0.0.1:" + std::to_string(first.port());
    EXPECT_FALSE(second.start(address, error));
    // rfind with position 0 matches only at the very start, so the message has to begin with the
    // address.
    EXPECT_EQ(error.rfind("status endpoint " + address + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace orvix::console
