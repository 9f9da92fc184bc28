/*
 * Exercises Config in memory, without a configuration file. Keys come from the real encoder, so
 * validate() and addNetwork() have to decode them. validate() fills Server, Secret and NetworkID
 * from the entry Active selects, addNetwork() appends an entry and selects it, and removeNetwork()
 * adjusts Active when the list shrinks. Tables drive the failure and removal cases. The path tests
 * depend on environment variables, which their fixture puts back afterwards.
 */
#include <stdlib.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "overlay/client/config.h"
#include "overlay/protocol/keys.h"
#include "overlay/protocol/secretkey.h"

namespace orvix {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If
// encoding fails, the encoder's message is shown.
std::string makeKey(const std::string& address, const std::string& password) {
    std::string text, error;
    EXPECT_TRUE(encodeSecretKey({address, password}, text, error)) << error;
    return text;
}

// The two keys differ in address and password, so a test can tell from the derived fields which
// entry was used.
const std::string kKeyA = makeKey("203.0.113.7", "a1b2c3d4");
const std::string kKeyB = makeKey("198.51.100.1", "0badf00d");

// The key with its checksum byte changed: still 18 hex characters.
std::string withBadChecksum(std::string key) {
    // The replacement always differs from the old digit and is itself a hex digit: '0' becomes
    // '1', anything else becomes '0'. The key must not be empty.
    key[0] = key[0] == '0' ? '1' : '0';
    return key;
}

Config withNetworks(std::initializer_list<std::string> keys) {
    Config cfg;
    int n = 0;
    // Names count from 1, so the first entry is "net 1" at index 0.
    for (const auto& k : keys) cfg.Networks.push_back({"net " + std::to_string(++n), k});
    return cfg;
}

TEST(ConfigDefaults, FreshRecord) {
    const Config cfg;
    EXPECT_TRUE(cfg.Networks.empty());
    EXPECT_EQ(cfg.Active, 0);
    EXPECT_EQ(cfg.Interface, "ORVIX");
    EXPECT_EQ(cfg.MTU, 0);
    EXPECT_EQ(cfg.NetworkID, 0u);
    EXPECT_FALSE(cfg.LegacyNetworkID);
    EXPECT_EQ(cfg.maskSecret(), "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2");
    // Six characters of three UTF-8 bytes each make 18 bytes, although the secret is empty.
    EXPECT_EQ(cfg.maskSecret().size(), 18u);
}

TEST(ConfigValidate, DerivesFromTheActiveKey) {
    Config cfg = withNetworks({kKeyA, kKeyB});
    cfg.Active = 1;
    // The preset text shows that a successful validate() does not write to error.
    std::string error = "untouched";
    ASSERT_TRUE(cfg.validate(error));
    EXPECT_EQ(error, "untouched");
    // The key was made from an address without a port, so the port in the result is added while
    // deriving.
    EXPECT_EQ(cfg.Server, "198.51.100.1:3457");
    EXPECT_EQ(cfg.Secret, "0badf00d");
    EXPECT_EQ(cfg.NetworkID, deriveNetworkId("0badf00d"));
}

TEST(ConfigValidate, OutOfRangeActiveFallsBackToTheFirst) {
    Config cfg = withNetworks({kKeyA, kKeyB});
    cfg.Active = 7;
    std::string error;
    ASSERT_TRUE(cfg.validate(error));
    // The corrected index is stored in the record itself, not just used for this one call.
    EXPECT_EQ(cfg.Active, 0);
    EXPECT_EQ(cfg.Secret, "a1b2c3d4");
    cfg.Active = -1;
    ASSERT_TRUE(cfg.validate(error));
    EXPECT_EQ(cfg.Active, 0);
}

// derivedFilled tells whether Server, Secret and NetworkID are expected to be set although
// validation failed.
struct FailCase {
    const char* name;
    Config cfg;
    std::string error;
    bool derivedFilled;
};

Config emptyInterface() {
    Config c = withNetworks({kKeyA});
    c.Interface.clear();
    return c;
}

class ConfigValidateFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConfigValidateFails, WithTheUsersText) {
    // The parameter is const and validate() changes the record, so the test works on a copy.
    Config cfg = GetParam().cfg;
    std::string error;
    EXPECT_FALSE(cfg.validate(error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(!cfg.Server.empty(), GetParam().derivedFilled);
    EXPECT_EQ(!cfg.Secret.empty(), GetParam().derivedFilled);
    EXPECT_EQ(cfg.NetworkID != 0, GetParam().derivedFilled);
}

// The interface is checked after the key has been decoded, so that failure alone leaves the
// derived fields filled. The lambda names each case; googletest accepts letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValidateFails,
    ::testing::Values(
        FailCase{"no_network", Config{}, "no network has been added yet", false},
        FailCase{"checksum", withNetworks({withBadChecksum(kKeyA)}),
                 "the key is not valid — add the network again with a fresh key from the web panel",
                 false},
        FailCase{"not_hex", withNetworks({"hello"}),
                 "the key is not valid — add the network again with a fresh key from the web panel",
                 false},
        FailCase{"empty_interface", emptyInterface(), "interface is required", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigAddNetwork, NamesAndActivates) {
    Config cfg = withNetworks({kKeyA, kKeyB});
    std::string error;
    // A name of blanks counts as no name. Two networks exist, so the new one is called "Network 3"
    // and becomes active at index 2.
    ASSERT_TRUE(cfg.addNetwork(" \t  \t", kKeyA, error));
    EXPECT_EQ(cfg.Networks.back().Name, "Network 3");
    EXPECT_EQ(cfg.Active, 2);

    ASSERT_TRUE(cfg.addNetwork("  Field   team \r\n", kKeyB, error));
    EXPECT_EQ(cfg.Networks.back().Name, "Field team");
    EXPECT_EQ(cfg.Active, 3);

    Config empty;
    ASSERT_TRUE(empty.addNetwork("", kKeyA, error));
    EXPECT_EQ(empty.Networks.back().Name, "Network 1");
}

TEST(ConfigAddNetwork, KeepsTheKeyAsTyped) {
    std::string typed;
    for (std::size_t i = 0; i < kKeyA.size(); ++i) {
        // Blanks before positions 6 and 12 split the 18 characters into three groups of six, in
        // capitals, as a person might type them.
        if (i == 6 || i == 12) typed += ' ';
        typed += static_cast<char>(std::toupper(static_cast<unsigned char>(kKeyA[i])));
    }
    Config cfg;
    std::string error;
    ASSERT_TRUE(cfg.addNetwork("n", typed, error)) << error;
    // The typed form is stored unchanged, so validate() has to accept blanks and capitals as well.
    EXPECT_EQ(cfg.Networks.back().Key, typed);
    ASSERT_TRUE(cfg.validate(error));
    EXPECT_EQ(cfg.Secret, "a1b2c3d4");
}

TEST(ConfigAddNetwork, RefusesABadKeyAndChangesNothing) {
    Config cfg = withNetworks({kKeyA});
    cfg.Active = 0;
    std::string error;
    // The key is checked before the list is touched, so a refusal leaves both the entries and
    // Active as they were.
    EXPECT_FALSE(cfg.addNetwork("n", withBadChecksum(kKeyB), error));
    EXPECT_EQ(error, "the key is not valid");
    EXPECT_EQ(cfg.Networks.size(), 1u);
    EXPECT_EQ(cfg.Active, 0);
}

// The size of the list, the active index and the index to remove, followed by the index and size
// expected afterwards.
struct RemoveCase {
    int count;
    int active;
    int index;
    int expectedActive;
    int expectedCount;
};

class ConfigRemoveNetwork : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(ConfigRemoveNetwork, KeepsActiveValid) {
    Config cfg;
    for (int i = 0; i < GetParam().count; ++i) cfg.Networks.push_back({std::to_string(i), kKeyA});
    cfg.Active = GetParam().active;
    cfg.removeNetwork(GetParam().index);
    EXPECT_EQ(cfg.Active, GetParam().expectedActive);
    EXPECT_EQ(static_cast<int>(cfg.Networks.size()), GetParam().expectedCount);
}

// With three entries and index 2 active, removing 0 moves the active entry down to 1, and removing
// 2 itself also gives 1, the new last index. Removing the only entry leaves Active at 0. Indexes
// -1 and 3 lie outside the list and change nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigRemoveNetwork,
                         ::testing::Values(RemoveCase{3, 2, 0, 1, 2}, RemoveCase{3, 2, 2, 1, 2},
                                           RemoveCase{3, 2, 1, 1, 2}, RemoveCase{3, 1, 1, 1, 2},
                                           RemoveCase{3, 0, 2, 0, 2}, RemoveCase{1, 0, 0, 0, 0},
                                           RemoveCase{3, 2, -1, 2, 3}, RemoveCase{3, 2, 3, 2, 3}));

TEST(ConfigRemoveNetwork, ActiveNamesTheEntryThatMovedUp) {
    Config cfg;
    for (const char* n : {"a", "b", "c"}) cfg.Networks.push_back({n, kKeyA});
    cfg.Active = 1;
    cfg.removeNetwork(1);
    // Removing "b" moves "c" to index 1, so Active keeps its number but now selects another entry.
    EXPECT_EQ(cfg.Networks[static_cast<std::size_t>(cfg.Active)].Name, "c");
}

// Sets or unsets the environment variables for one test.
class Environment : public ::testing::Test {
protected:
    void set(const char* name, std::optional<std::string> value) {
        // The old value is saved on the first change alone. A second set() of the same name would
        // otherwise store the test's own value as the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    void TearDown() override {
        // An entry without a value marks a variable that did not exist before, so it is unset
        // instead of being set to an empty string.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, DefaultDirFollowsXdg) {
    set("XDG_DATA_HOME", "/data/user");
    set("HOME", "/home/op");
    EXPECT_EQ(Config::defaultDir(), "/data/user/Tarvex");
    set("XDG_DATA_HOME", "relative/ignored");
    // A relative XDG path is ignored, with the same result as an unset one: the folder under HOME.
    EXPECT_EQ(Config::defaultDir(), "/home/op/.local/share/Tarvex");
    set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(Config::defaultDir(), "/home/op/.local/share/Tarvex");
    set("HOME", std::nullopt);
    EXPECT_EQ(Config::defaultDir(), "");
    // With no default folder the file name stands alone, without a slash in front that would point
    // to the root.
    EXPECT_EQ(Config::defaultPath(), "orvix.conf");
    EXPECT_EQ(Config{}.deviceIdPath(), "device.id");
}

TEST_F(Environment, StateDirectoryFallsBackToTheDefault) {
    set("XDG_DATA_HOME", "/data/user");
    Config cfg;
    // An empty StateDir means the default folder; once it is set, the paths follow it instead.
    EXPECT_EQ(cfg.stateDirectory(), "/data/user/Tarvex");
    EXPECT_EQ(cfg.identityPath(), "/data/user/Tarvex/identity.key");
    cfg.StateDir = "/srv/state";
    EXPECT_EQ(cfg.configPath(), "/srv/state/orvix.conf");
}

}  // namespace
}  // namespace orvix
