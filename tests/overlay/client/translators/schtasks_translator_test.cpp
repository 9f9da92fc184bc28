// The schtasks translator with the client's exact command lines: the task
// kept as an XDG autostart entry whose Exec line survives any path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "overlay/client/autostart_task.h"
#include "overlay/client/file_io.h"
#include "overlay/client/process.h"
#include "overlay/client/text.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

// The exit code carries more than success here: 0 is done, 1 means that there is no such task, and
// a refused line must give something else.
int run(const std::string& line) { return runProcess(utf8ToWide(line), nullptr); }

// Writes the byte-order mark FF FE and then each 16-bit unit with its low byte first, so "A"
// becomes 41 00. The translator refuses a description without the mark.
Bytes utf16File(const std::string& text) {
    Bytes out{0xFF, 0xFE};
    for (char16_t u : utf8ToWide(text)) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A file that cannot be read gives an empty text, which the tests use to tell that no entry was
// written.
std::string readText(const std::string& path) {
    Bytes b;
    if (!readFile(path, b)) return {};
    return std::string(b.begin(), b.end());
}

class SchtasksTranslator : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test writes an entry
        // without a temporary directory.
        ASSERT_FALSE(dir_.path().empty());
        ::setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    // Every call overwrites the same task.xml, so a returned path is good only until the next
    // call.
    std::string description(const std::string& executable) {
        const std::string path = dir_.file("task.xml");
        writeFile(path, utf16File(taskDescription("1000", executable)));
        return path;
    }
    // The file is named after the task given with /TN and lies in the config directory that SetUp
    // puts into the environment.
    std::string entry() const { return dir_.file("config/autostart/Orvix.desktop"); }
    testing::TempDir dir_;
};

TEST_F(SchtasksTranslator, CreateQueryAndDeleteKeepOneAutostartEntry) {
    EXPECT_EQ(run("schtasks /Query /TN \"Orvix\""), 1);
    EXPECT_EQ(run("schtasks /Delete /F /TN \"Orvix\""), 1) << "no such task";
    ASSERT_EQ(run("schtasks /Create /F /TN \"Orvix\" /XML " + quoteArg(description("/opt/orvix/orvix"))), 0);
    // The whole text is compared, so a changed, added or reordered key fails the test.
    EXPECT_EQ(readText(entry()),
              "[Desktop Entry]\nType=Application\nName=Orvix\n"
              "Exec=\"/opt/orvix/orvix\" \"--minimized\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(run("schtasks /Query /TN \"Orvix\""), 0);
    // Creating the task again replaces the entry under the same name, and the one delete below is
    // then enough to leave none.
    ASSERT_EQ(run("schtasks /Create /F /TN \"Orvix\" /XML " + quoteArg(description("/opt/b/orvix"))), 0);
    EXPECT_NE(readText(entry()).find("Exec=\"/opt/b/orvix\""), std::string::npos);
    EXPECT_EQ(run("schtasks /Delete /F /TN \"Orvix\""), 0);
    EXPECT_EQ(run("schtasks /Query /TN \"Orvix\""), 1);
}

// A folder named R&D, quotes, a dollar, a backtick, a backslash and a
// percent sign all reach the program as they are.
TEST_F(SchtasksTranslator, ThePathIsQuotedByTheDesktopEntryRules) {
    const std::string path = "/opt/R&D/my \"apps\"/$HOME`x`\\y 100%";
    ASSERT_EQ(run("schtasks /Create /F /TN \"Orvix\" /XML " + quoteArg(description(path))), 0);
    // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar, backtick or
    // backslash, and the string rules of the file then double every backslash. So a quote ends up
    // behind two backslashes, and a single backslash becomes four. A percent sign is doubled since
    // it would start a field code, and the ampersand comes back from the XML unchanged.
    EXPECT_NE(readText(entry()).find(
                  "Exec=\"/opt/R&D/my \\\\\"apps\\\\\"/\\\\$HOME\\\\`x\\\\`\\\\\\\\y 100%%\" "
                  "\"--minimized\"\n"),
              std::string::npos)
        << readText(entry());
}

TEST_F(SchtasksTranslator, FallsBackToHomeWhenTheConfigHomeIsNotAbsolute) {
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
    const char* oldHome = ::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed HOME.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", dir_.file("home").c_str(), 1);
    ASSERT_EQ(run("schtasks /Create /F /TN \"Orvix\" /XML " + quoteArg(description("/bin/true"))), 0);
    // The XDG rules have a relative XDG_CONFIG_HOME ignored, which leaves .config under HOME.
    EXPECT_FALSE(readText(dir_.file("home/.config/autostart/Orvix.desktop")).empty());
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(SchtasksTranslator, RefusesLinesAndFilesItDoesNotKnow) {
    const std::string bad = dir_.file("bad.xml");
    writeFile(bad, Bytes{'<', 'T', 'a', 's', 'k', '>'});  // no byte-order mark
    // Among these, a create or delete without /F is refused, and "../evil" would name a file
    // outside the autostart directory. The last two are well-formed lines whose description lacks
    // its byte-order mark or does not exist.
    for (const std::string& line : std::vector<std::string>{"schtasks", "schtasks /Run /TN \"Orvix\"", "schtasks /Query", "schtasks /Delete /TN \"Orvix\"",
          "schtasks /Create /TN \"Orvix\" /XML \"x\"", "schtasks /Query /TN \"../evil\"",
          "schtasks /Query /TN \"\"", "schtasks /Create /F /TN \"Orvix\" /XML \"" + bad + "\"",
          "schtasks /Create /F /TN \"Orvix\" /XML \"" + dir_.file("missing.xml") + "\""}) {
        // Kept in a variable so that each line runs once though its code is checked twice.
        const int code = run(line);
        EXPECT_NE(code, 0) << line;
        EXPECT_NE(code, 1) << "1 means no such task: " << line;
    }
    // None of the refused creates may leave an entry behind, not even an empty start of one that
    // shows text.
    EXPECT_TRUE(readText(entry()).empty());
}

}  // namespace
}  // namespace orvix
