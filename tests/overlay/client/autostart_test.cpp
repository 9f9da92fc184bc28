// The logon task: its texts, the exact scheduler command lines and their
// exit codes, the private home of the task description, and a real round
// trip through the schtasks translator into an autostart entry.
#include "overlay/client/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "overlay/client/autostart_system.h"
#include "overlay/client/autostart_task.h"
#include "overlay/client/file_io.h"
#include "overlay/client/system_command.h"
#include "overlay/client/text.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

// One input with two independent expectations, because XML text and command line arguments escape
// different characters.
struct TextCase {
    std::string in;
    std::string escaped;
    std::string quoted;
};

TEST(AutostartTask, EscapesForXmlAndQuotesArguments) {
    const std::vector<TextCase> cases = {
        {"", "", "\"\""},
        {"/opt/R&D/orvix", "/opt/R&amp;D/orvix", "\"/opt/R&D/orvix\""},
        {"a<b>c", "a&lt;b&gt;c", "\"a<b>c\""},
        {"say \"hi\"", "say &quot;hi&quot;", "\"say \\\"hi\\\"\""},
        {"it's C:\\dir\\", "it's C:\\dir\\", "\"it's C:\\dir\\\""},
    };
    for (const TextCase& c : cases) {
        // An ampersand is changed for XML but not for the argument, while a double quote becomes
        // &quot; in one and gets a backslash in the other.
        EXPECT_EQ(xmlEscape(c.in), c.escaped) << c.in;
        EXPECT_EQ(quoteArg(c.in), c.quoted) << c.in;
    }
}

TEST(AutostartTask, TheDescriptionStartsTheExecutableMinimizedAtAnyLogon) {
    const std::string xml = taskDescription("1000", "/opt/R&D/orvix");
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\" "
                        "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
                        "<Principals><Principal id=\"Author\"><UserId>1000</UserId>",
                        0),
              0u);
    // Each fragment is searched for on its own, so their order in the document is not checked. The
    // ampersand in the path must arrive escaped, or the XML would be malformed.
    for (const char* part :
         {"<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>",
          "<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>",
          "<Command>/opt/R&amp;D/orvix</Command><Arguments>--minimized</Arguments>",
          "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
          "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
          "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
          "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings></Task>"}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    }
}

// Stands in for the process runner while it is in scope: it records each command line in lines and
// answers with the scripted exit codes in order.
class ScriptedScheduler {
public:
    explicit ScriptedScheduler(std::deque<int> codes) : codes_(std::move(codes)) {
        // The runner captures this, so it must not outlive the object; the destructor replaces it
        // with an empty one.
        setCommandLineRunnerForTests([this](const std::string& line, const std::atomic<bool>*) {
            lines.push_back(line);
            // The hook runs before the exit code is returned, while the caller is still waiting
            // for the command. Files made for that command can be inspected here before they are
            // cleaned up.
            if (onRun) onRun(line);
            // Once the script is used up, further commands succeed with 0.
            const int code = codes_.empty() ? 0 : codes_.front();
            if (!codes_.empty()) codes_.pop_front();
            return code;
        });
    }
    ~ScriptedScheduler() { setCommandLineRunnerForTests({}); }
    std::vector<std::string> lines;
    std::function<void(const std::string&)> onRun;

private:
    std::deque<int> codes_;
};

TEST(Autostart, QueryAndDeleteAreJudgedByTheirExitCodes) {
    struct Case {
        int code;
        bool enabled;
        bool deleted;
        std::string error;
    };
    // Exit code 1 is read as "no such task": the query says disabled, yet the delete counts as
    // done because nothing is left to remove. Codes 2 and -1 are real failures, and the number
    // appears in the error text.
    for (const Case& c : std::vector<Case>{{0, true, true, ""},
                                           {1, false, true, ""},
                                           {2, false, false, "schtasks delete failed (exit 2)"},
                                           {-1, false, false, "schtasks delete failed (exit -1)"}}) {
        // The first code answers the query and the second the delete, so both calls are judged on
        // the same value.
        ScriptedScheduler scheduler({c.code, c.code});
        EXPECT_EQ(autostartEnabled(), c.enabled) << c.code;
        std::string error;
        EXPECT_EQ(setAutostart(false, error), c.deleted) << c.code;
        // The string starts empty, so the successful cases also show that no message is written.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(scheduler.lines, (std::vector<std::string>{"schtasks /Query /TN \"Orvix\"",
                                                             "schtasks /Delete /F /TN \"Orvix\""}));
    }
}

// The description lives in a fresh folder only this user can enter, and
// both are gone once the scheduler has read it.
TEST(Autostart, TheDescriptionIsWrittenToAPrivateFolderAndRemovedAfter) {
    std::vector<std::string> paths;
    // One success and one failure, since the cleanup has to happen on both paths.
    for (int code : {0, 5}) {
        ScriptedScheduler scheduler({code});
        // This runs inside setAutostart(), the one moment at which the description file can be
        // examined.
        scheduler.onRun = [&](const std::string& line) {
            const std::string prefix = "schtasks /Create /F /TN \"Orvix\" /XML \"";
            // A failed ASSERT leaves just this lambda, not the whole test, so the number of
            // collected paths is checked again after the loop.
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            ASSERT_EQ(line.back(), '"');
            // What lies between the prefix and the closing quote is the path; the extra 1 drops
            // that quote.
            const std::string path = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            paths.push_back(path);
            const std::string folder = path.substr(0, path.rfind('/'));
            struct stat st{};
            // lstat does not follow links, so a symbolic link to a folder would fail the directory
            // check below.
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask keeps the permission bits and drops the file type: 0700 lets the owner in
            // and nobody else by mode.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
            EXPECT_EQ(path.substr(path.rfind('/') + 1), "orvix-autostart.xml");
            Bytes file;
            ASSERT_TRUE(readFile(path, file));
            ASSERT_GE(file.size(), 2u);
            // FF FE is the byte order mark of little-endian UTF-16, which agrees with the encoding
            // named in the XML declaration.
            EXPECT_EQ(file[0], 0xFF);
            EXPECT_EQ(file[1], 0xFE);
            std::u16string wide;
            // Starts after the two mark bytes and joins pairs with the low byte first: 3C 00 gives
            // 0x003C, the character '<'. The i + 1 bound keeps the second read inside the buffer.
            for (std::size_t i = 2; i + 1 < file.size(); i += 2) {
                wide.push_back(static_cast<char16_t>(file[i] | (file[i + 1] << 8)));
            }
            EXPECT_EQ(wideToUtf8(wide), taskDescription(currentUserId(), runningExecutablePath()));
        };
        std::string error;
        EXPECT_EQ(setAutostart(true, error), code == 0);
        EXPECT_EQ(error, code == 0 ? "" : "schtasks create failed (exit 5)");
        ASSERT_EQ(scheduler.lines.size(), 1u);
    }
    ASSERT_EQ(paths.size(), 2u);
    // Two runs must not share a path, which shows that the folder is made anew each time.
    EXPECT_NE(paths[0], paths[1]);
    for (const std::string& path : paths) {
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
        // The folder has to go as well as the file in it.
        EXPECT_NE(::access(path.substr(0, path.rfind('/')).c_str(), F_OK), 0);
    }
}

// The real scheduler command of this platform: the translator beside the
// tests keeps the task as an autostart entry under XDG_CONFIG_HOME.
TEST(Autostart, RoundTripThroughTheSchedulerIntoAnAutostartEntry) {
    testing::TempDir config;
    // Stops before any scheduler call if the temporary folder could not be made, as the entry
    // would otherwise land outside it.
    ASSERT_FALSE(config.path().empty());
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    const std::string entry = config.file("autostart/Orvix.desktop");

    std::string error;
    // The new configuration folder holds no entry yet, so this is the state before any task
    // exists. The steps below depend on this order: delete nothing, create, replace, delete.
    EXPECT_FALSE(autostartEnabled());
    EXPECT_TRUE(setAutostart(false, error)) << "deleting a missing task succeeds";
    ASSERT_TRUE(setAutostart(true, error)) << error;
    EXPECT_TRUE(autostartEnabled());
    ASSERT_TRUE(setAutostart(true, error)) << "a second create replaces: " << error;
    Bytes content;
    ASSERT_TRUE(readFile(entry, content));
    const std::string text(content.begin(), content.end());
    // The executable and its argument are quoted separately, and the newline in the pattern shows
    // that nothing follows them on the line.
    EXPECT_NE(text.find("Exec=\"" + runningExecutablePath() + "\" \"--minimized\"\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(setAutostart(false, error)) << error;
    EXPECT_FALSE(autostartEnabled());
    EXPECT_NE(::access(entry.c_str(), F_OK), 0);
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace orvix
