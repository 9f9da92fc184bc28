/*
 * Tests how a Config travels between memory and its text form. The ConfigFile fixture supplies the
 * folder: put() writes a file there for loadFrom() or load() to read, and contents() returns what
 * save() wrote. Reading tests feed hand-written lines and check fields, writing tests start from
 * fields and check the text, and round trips join the two. Active counts from 0 in memory and from
 * 1 in the file, and many expected numbers rest on that shift.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "overlay/client/config.h"
#include "overlay/client/file_io.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

using testing::TempDir;

// Each test gets its own user data folder, so Config::defaultDir() points
// into a private temporary folder.
class ConfigFile : public ::testing::Test {
protected:
    // Remembers the caller's variable before replacing it. When it was not set, saved_ stays
    // without a value, which TearDown() must tell apart from a variable set to an empty string.
    void SetUp() override {
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        // The path the reader is expected to fall back to. The folder itself is not created here.
        defaultDir = home.path() + "/Tarvex";
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Returns the full path, so a call can stand directly as the argument of loadFrom().
    std::string put(const std::string& name, const std::string& text) {
        const std::string path = home.file(name);
        EXPECT_TRUE(writeFile(path, Bytes(text.begin(), text.end())));
        return path;
    }
    // Reads the bytes unchanged, so comparisons also cover line endings and the final newline.
    std::string contents(const std::string& path) {
        Bytes b;
        EXPECT_TRUE(readFile(path, b)) << path;
        return std::string(b.begin(), b.end());
    }

    // googletest builds a new fixture object for each test, so this folder is new each time. It is
    // removed in the destructor, after TearDown() has put the variable back.
    TempDir home;
    std::string defaultDir;

private:
    std::optional<std::string> saved_;
};

TEST_F(ConfigFile, CommentsAndNoiseGiveTheDefaults) {
    // The last line holds an equals sign but is still a comment, because blanks before the # are
    // skipped. A line without an equals sign sets nothing.
    const Config cfg = Config::loadFrom(
        put("c.conf", "# comment\n; other\n\n   \r\njust words\n  # indented = comment\n"));
    EXPECT_TRUE(cfg.Networks.empty());
    EXPECT_EQ(cfg.Active, 0);
    EXPECT_EQ(cfg.Interface, "ORVIX");
    EXPECT_EQ(cfg.MTU, 0);
    EXPECT_EQ(cfg.StateDir, defaultDir);
    EXPECT_FALSE(cfg.LegacyNetworkID);
}

TEST_F(ConfigFile, MissingFileGivesTheDefaults) {
    const Config cfg = Config::loadFrom(home.file("absent.conf"));
    EXPECT_EQ(cfg.StateDir, defaultDir);
    EXPECT_EQ(cfg.Interface, "ORVIX");
}

TEST_F(ConfigFile, ReadsKeysCaseInsensitivelyWithOrWithoutBlanks) {
    // A line is split at its first equals sign, so the second one stays in the state_dir value.
    // Blanks and the carriage return around a value are dropped, and a # inside a value does not
    // begin a comment.
    const Config cfg = Config::loadFrom(put("c.conf",
                                            "Device_Name=Ground PC\r\n"
                                            "IFNAME   =  tun7  \r\n"
                                            "MTU = 1380 bytes\n"
                                            "State_Dir = /srv/orvix = odd\n"
                                            "network_1_key = k#not-a-comment\n"));
    EXPECT_EQ(cfg.DeviceName, "Ground PC");
    EXPECT_EQ(cfg.Interface, "tun7");
    // The leading digits count and the text after them is ignored: "1380 bytes" gives 1380.
    EXPECT_EQ(cfg.MTU, 1380);
    EXPECT_EQ(cfg.StateDir, "/srv/orvix = odd");
    ASSERT_EQ(cfg.Networks.size(), 1u);
    EXPECT_EQ(cfg.Networks[0].Key, "k#not-a-comment");
    EXPECT_EQ(cfg.Networks[0].Name, "");
}

TEST_F(ConfigFile, NumberedNetworksComeInOrderOfTheirNumbers) {
    // The numbers set the order but not the positions: 2, 5 and 9 become entries 0, 1 and 2.
    // Number 0, the non-number x and the line without a field make no entry.
    const Config cfg = Config::loadFrom(put("c.conf",
                                            "network_5_name = five\n"
                                            "network_5_key = K5\n"
                                            "network_2_name = two\n"
                                            "network_2_key = K2\n"
                                            "network_2_name = two again\n"
                                            "network_9_colour = blue\n"
                                            "network_0_name = zero\n"
                                            "network_x_name = bad\n"
                                            "network_7 = no field\n"
                                            "active = 2\n"));
    ASSERT_EQ(cfg.Networks.size(), 3u);
    // When a field is repeated, the later line wins and the entry keeps its other fields.
    EXPECT_EQ(cfg.Networks[0].Name, "two again");
    EXPECT_EQ(cfg.Networks[0].Key, "K2");
    EXPECT_EQ(cfg.Networks[1].Name, "five");
    EXPECT_EQ(cfg.Networks[2].Name, "");  // entry 9, made by an unknown field
    EXPECT_EQ(cfg.Networks[2].Key, "");
    // "active = 2" means the second entry in the sorted list, index 1 and here "five". It does not
    // mean the entry numbered network_2, which has index 0.
    EXPECT_EQ(cfg.Active, 1);
}

// A line appended to a file with two networks, and the index it should give. The line "\n" stands
// for a file without an active setting.
struct ActiveCase {
    const char* line;
    std::int32_t expected;
};

// ConfigFile already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ConfigFileActive : public ConfigFile, public ::testing::WithParamInterface<ActiveCase> {};

TEST_P(ConfigFileActive, OutOfRangeSelectsTheFirst) {
    const Config cfg = Config::loadFrom(
        put("c.conf", std::string("network_1_key = a\nnetwork_2_key = b\n") + GetParam().line));
    EXPECT_EQ(cfg.Active, GetParam().expected) << GetParam().line;
}

// With two networks the valid values are 1 and 2, read as indexes 0 and 1. The values 3, 0 and -1
// lie outside, "two" is no number, and all of these give index 0.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileActive,
                         ::testing::Values(ActiveCase{"active = 2\n", 1}, ActiveCase{"active = 1\n", 0},
                                           ActiveCase{"active = 3\n", 0}, ActiveCase{"active = 0\n", 0},
                                           ActiveCase{"active = -1\n", 0},
                                           ActiveCase{"active = two\n", 0},
                                           ActiveCase{"\n", 0}));

TEST_F(ConfigFile, QuotesAndNumbers) {
    // Quotes are dropped when the same mark stands at both ends. A missing end, two different
    // marks or a single mark on its own leave the value as it is.
    const Config cfg = Config::loadFrom(put("c.conf",
                                            "network_1_name = \"Field team\"\n"
                                            "network_2_name = 'single'\n"
                                            "network_3_name = \"open only\n"
                                            "network_4_name = \"\n"
                                            "interface = 'x\"\n"
                                            "mtu = big\n"));
    ASSERT_EQ(cfg.Networks.size(), 4u);
    EXPECT_EQ(cfg.Networks[0].Name, "Field team");
    EXPECT_EQ(cfg.Networks[1].Name, "single");
    EXPECT_EQ(cfg.Networks[2].Name, "\"open only");
    EXPECT_EQ(cfg.Networks[3].Name, "\"");
    EXPECT_EQ(cfg.Interface, "'x\"");
    // A value that does not start with a number leaves the MTU at 0, the same as having no mtu
    // line.
    EXPECT_EQ(cfg.MTU, 0);
}

TEST_F(ConfigFile, ObsoleteKeysAreFlaggedAndIgnored) {
    // These keys raise the flag in any letter case, as "SECRET" shows, but their value reaches no
    // field. The bare "network" key must not be taken for a numbered entry either.
    for (const char* key : {"server", "SECRET", "network", "network_id", "coordinator", "join_secret"}) {
        const Config cfg = Config::loadFrom(put("c.conf", std::string(key) + " = 10.0.0.1:3457\n"));
        EXPECT_TRUE(cfg.LegacyNetworkID) << key;
        EXPECT_TRUE(cfg.Networks.empty()) << key;
        EXPECT_EQ(cfg.Server, "") << key;
        EXPECT_EQ(cfg.Secret, "") << key;
    }
}

TEST_F(ConfigFile, SaveWritesTheGoldenText) {
    Config cfg;
    // Names are tidied on writing: outer blanks go and inner runs shrink to one. The blank inside
    // the key "KEY TWO" is kept.
    cfg.Networks = {{"  Field   team ", "0123456789abcdef01"}, {"Spare", "KEY TWO"}};
    // Index 1 is written as "active = 2".
    cfg.Active = 1;
    cfg.DeviceName = "Ground\tPC ";
    cfg.Interface = "ORVIX";
    cfg.StateDir = home.file("state");
    cfg.MTU = 1380;
    // Server and Secret are filled so that the exact comparison below would show them if they were
    // written.
    cfg.Server = "1.2.3.4:3457";
    cfg.Secret = "deadbeef";
    ASSERT_TRUE(cfg.save());
    // The whole text is compared, so the order of lines and the comment block are fixed too. The
    // tab in the device name comes out as one blank.
    EXPECT_EQ(contents(home.file("state/orvix.conf")),
              "# Orvix client configuration\n"
              "# Networks are added in the client: a name plus the secret key\n"
              "# from the coordinator web panel. There is no server/secret line:\n"
              "# the address and the password are both inside the key.\n"
              "active = 2\n"
              "network_1_name = Field team\n"
              "network_1_key = 0123456789abcdef01\n"
              "network_2_name = Spare\n"
              "network_2_key = KEY TWO\n"
              "device_name = Ground PC\n"
              "interface = ORVIX\n"
              "state_dir = " + home.file("state") + "\n"
              "mtu = 1380\n");
    struct stat st {};
    ASSERT_EQ(::stat(home.file("state/orvix.conf").c_str(), &st), 0);
    // The file holds the network keys, so just its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may stay beside the finished one.
    EXPECT_EQ(::access(home.file("state/orvix.conf.tmp").c_str(), F_OK), -1);
}

TEST_F(ConfigFile, SaveOfAnEmptyRecordInTheDefaultDir) {
    Config cfg;
    // An index without networks has nothing to point to, so no active line is written. The MTU of
    // 0 is left out as well, while the empty device name still gets its line.
    cfg.Active = 5;
    ASSERT_TRUE(cfg.save());
    // StateDir was never set, so the file goes to the default folder, which save() must create
    // because the fixture did not. The state_dir line names the folder that was really used.
    EXPECT_EQ(contents(defaultDir + "/orvix.conf"),
              "# Orvix client configuration\n"
              "# Networks are added in the client: a name plus the secret key\n"
              "# from the coordinator web panel. There is no server/secret line:\n"
              "# the address and the password are both inside the key.\n"
              "device_name = \n"
              "interface = ORVIX\n"
              "state_dir = " + defaultDir + "\n");
}

TEST_F(ConfigFile, RoundTrip) {
    Config cfg;
    cfg.Networks = {{" a  b ", "K1"}, {"", "K2"}, {"c", "K3"}};
    cfg.Active = 9;  // out of range: written as 1
    cfg.DeviceName = "pc";
    cfg.Interface = "tun0";
    cfg.StateDir = home.file("s");
    cfg.MTU = -4;  // not written
    cfg.Server = "x";
    // The fields from Server to LegacyNetworkID are given values unlike their defaults, so that
    // the checks on the loaded copy can show they were not stored.
    cfg.NetworkID = 7;
    cfg.Secret = "y";
    cfg.LegacyNetworkID = true;
    ASSERT_TRUE(cfg.save());

    const Config back = Config::loadFrom(cfg.configPath());
    ASSERT_EQ(back.Networks.size(), 3u);
    // The name comes back tidied, not as it was set: " a  b " becomes "a b".
    EXPECT_EQ(back.Networks[0].Name, "a b");
    EXPECT_EQ(back.Networks[0].Key, "K1");
    // An entry without a name is still written and read because it has a key.
    EXPECT_EQ(back.Networks[1].Name, "");
    EXPECT_EQ(back.Networks[2].Key, "K3");
    EXPECT_EQ(back.Active, 0);
    EXPECT_EQ(back.DeviceName, "pc");
    EXPECT_EQ(back.Interface, "tun0");
    EXPECT_EQ(back.StateDir, home.file("s"));
    EXPECT_EQ(back.MTU, 0);
    EXPECT_EQ(back.Server, "");
    EXPECT_EQ(back.NetworkID, 0u);
    EXPECT_EQ(back.Secret, "");
    EXPECT_FALSE(back.LegacyNetworkID);

    cfg.MTU = 1400;
    cfg.Active = 2;
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(Config::loadFrom(cfg.configPath()).MTU, 1400);
    // Index 2 is written as 3 and read back as 2, the last of the three networks.
    EXPECT_EQ(Config::loadFrom(cfg.configPath()).Active, 2);
}

// Values the reader would trim or unquote are written inside one more pair
// of double quotes, so they come back as themselves; plain values stay bare.
TEST_F(ConfigFile, ValuesWithEdgeBlanksOrQuotesComeBackUnchanged) {
    // The first three keys would lose a blank or their quotes when read, so they get a pair of
    // double quotes around them. The fourth has one unmatched quote, which the reader leaves
    // alone, so it stays bare.
    struct Case {
        std::string key;
        std::string device;
        std::string keyLine;  // how the key is written
    } cases[] = {
        {" k2", "'station'", "network_1_key = \" k2\""},
        {"k3\t", "\"pc\"", "network_1_key = \"k3\t\""},
        {"'q'", "a'b", "network_1_key = \"'q'\""},
        {"\"x", "plain", "network_1_key = \"x"},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.Networks = {{"n", c.key}};
        cfg.DeviceName = c.device;
        cfg.Interface = "tun0";
        cfg.StateDir = home.file("s");
        ASSERT_TRUE(cfg.save());
        // The added newline ties the match to the end of the line, so a quote or blank too many
        // after the key would fail.
        EXPECT_NE(contents(cfg.configPath()).find(c.keyLine + "\n"), std::string::npos) << c.key;
        const Config back = Config::loadFrom(cfg.configPath());
        ASSERT_EQ(back.Networks.size(), 1u);
        EXPECT_EQ(back.Networks[0].Key, c.key);
        EXPECT_EQ(back.DeviceName, c.device);
    }
}

TEST_F(ConfigFile, SaveRefusesLineBreaksAndKeepsTheOldFile) {
    Config cfg;
    cfg.StateDir = home.file("s");
    cfg.Networks = {{"n", "K1"}};
    ASSERT_TRUE(cfg.save());
    const std::string before = contents(cfg.configPath());

    // Each attempt starts from a copy of the good record, so one field alone is the reason for the
    // result.
    Config broken = cfg;
    // Written as it stands, this key would end its line early and the rest would be read as an
    // active setting.
    broken.Networks[0].Key = "K1\nactive = 9";
    EXPECT_FALSE(broken.save());
    broken = cfg;
    // A lone carriage return counts as a line break too.
    broken.Interface = "tun\r0";
    EXPECT_FALSE(broken.save());
    broken = cfg;
    broken.Networks[0].Name = "two\nlines";  // names are made one line instead
    EXPECT_TRUE(broken.save());
    EXPECT_EQ(Config::loadFrom(cfg.configPath()).Networks[0].Name, "two lines");

    // The accepted name changed the file, so the first record is saved again; the same fields must
    // give the same bytes.
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(contents(cfg.configPath()), before);
}

// The text entry points are the file's reader and writer: what save()
// writes is toText(), and a file reads as its text does.
TEST_F(ConfigFile, TextIsWhatTheFileHolds) {
    Config cfg;
    cfg.StateDir = home.file("t");
    cfg.Networks = {{"Field", " padded "}, {"Spare", "'quoted'"}};
    cfg.Active = 1;
    cfg.MTU = 1400;
    std::string text;
    // The text is taken before saving, and the file must then match it byte for byte.
    ASSERT_TRUE(cfg.toText(text));
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(contents(cfg.configPath()), text);

    const Config fromText = Config::loadFromText(text);
    const Config fromFile = Config::loadFrom(cfg.configPath());
    ASSERT_EQ(fromText.Networks.size(), 2u);
    ASSERT_EQ(fromFile.Networks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // One key needs quotes for its outer blanks and the other for its own quotes, so both
        // readers have to undo the quoting.
        EXPECT_EQ(fromText.Networks[i].Key, cfg.Networks[i].Key);
        EXPECT_EQ(fromFile.Networks[i].Key, cfg.Networks[i].Key);
    }
    EXPECT_EQ(fromText.Active, 1);
    EXPECT_EQ(fromText.MTU, 1400);
    EXPECT_EQ(fromText.StateDir, cfg.StateDir);
    // Empty text acts like a missing file and gives the default folder.
    EXPECT_EQ(Config::loadFromText("").StateDir, defaultDir);

    Config broken = cfg;
    broken.Interface = "tun\n0";
    // A failed conversion must leave the caller's string alone, so it starts with a value that can
    // be recognised.
    std::string kept = "untouched";
    EXPECT_FALSE(broken.toText(kept));
    EXPECT_EQ(kept, "untouched");
}

TEST_F(ConfigFile, LoadHandsOverToTheNamedStateDir) {
    const std::string other = home.file("other");
    // Both folders are needed before put() can place a file in them.
    ASSERT_TRUE(ensureDir(defaultDir));
    ASSERT_TRUE(ensureDir(other));
    put("Tarvex/orvix.conf", "state_dir = " + other + "\ndevice_name = from default\n");

    // No file in the named folder: the default file's values stay.
    Config cfg = Config::load();
    EXPECT_EQ(cfg.StateDir, other);
    EXPECT_EQ(cfg.DeviceName, "from default");

    // The second file replaces the values of the first, but its own state_dir is not followed. The
    // handover is a single step, so StateDir stays at the folder the default file named.
    put("other/orvix.conf", "device_name = from other\nstate_dir = /elsewhere\ninterface = t1\n");
    cfg = Config::load();
    EXPECT_EQ(cfg.DeviceName, "from other");
    EXPECT_EQ(cfg.Interface, "t1");
    EXPECT_EQ(cfg.StateDir, other);
}

TEST_F(ConfigFile, LoadWithoutAnyFile) {
    const Config cfg = Config::load();
    // Without a default file there is nothing to name another folder, so StateDir falls back to
    // the default one.
    EXPECT_EQ(cfg.StateDir, defaultDir);
    EXPECT_TRUE(cfg.Networks.empty());
}

}  // namespace
}  // namespace orvix
