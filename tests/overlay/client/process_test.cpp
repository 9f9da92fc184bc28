/*
 * Runs splitCommandLine and runProcess against real programs such as /bin/sh, /bin/sleep and
 * /bin/touch, and judges them by the return value, the error text and the files left behind. A
 * return of -1 stands for a run that could not start or was stopped early, while other values come
 * from the child's own end. Tests that need files make them in a TempDir, so they don't meet each
 * other. The Translators tests also redirect the folder in which command names such as netsh are
 * looked up, and put it back afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/client/file_io.h"
#include "overlay/client/process.h"
#include "tests/overlay/client/temp_dir.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct SplitCase {
    const char16_t* line;
    std::vector<std::string> args;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, FollowsTheQuotingRules) {
    EXPECT_EQ(splitCommandLine(GetParam().line), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLine,
    ::testing::Values(
        SplitCase{u"", {}},
        SplitCase{u"  route   print  ", {"route", "print"}},
        SplitCase{u"netsh interface ipv4 set address name=\"ORVIX\" static 10.0.0.2",
                  {"netsh", "interface", "ipv4", "set", "address", "name=ORVIX", "static",
                   "10.0.0.2"}},
        SplitCase{u"a \"two words\" \"\"", {"a", "two words", ""}},
        SplitCase{u"a \\\"q\\\" c:\\path\\", {"a", "\"q\"", "c:\\path\\"}},
        SplitCase{u"a \"x\\\\\" b", {"a", "x\\", "b"}},
        SplitCase{u"a \"say \"\"hi\"\"\"", {"a", "say \"hi\""}},
        SplitCase{u"a\t\"\u0421\u0435\u0442\u044c\"", {"a", "\xd0\xa1\xd0\xb5\xd1\x82\xd1\x8c"}}));

TEST(RunProcess, MissingProgramFailsAtOnceWithAReason) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(runProcess({dir.file("no-such-program")}, nullptr, &error), -1);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_EQ(runProcess(std::vector<std::string>{}, nullptr, &error), -1);
}

TEST(RunProcess, ReturnsTheExitCode) {
    EXPECT_EQ(runProcess({"/bin/sh", "-c", "exit 3"}, nullptr), 3);
    EXPECT_EQ(runProcess(u"/bin/sh -c \"exit 0\"", nullptr), 0);
    // The shell kills itself here, so there is no exit code to pass on; death by a signal comes
    // back as 1, not as the -1 of a failed start.
    EXPECT_EQ(runProcess({"/bin/sh", "-c", "kill -9 $$"}, nullptr), 1);
}

TEST(RunProcess, NeverRunsAShell) {
    TempDir dir;
    const std::string marker = dir.file("marker");
    // A shell would run the second command; an argument vector passes the text on.
    EXPECT_EQ(runProcess({"/bin/echo", "x; touch " + marker}, nullptr), 0);
    Bytes content;
    EXPECT_FALSE(readFile(marker, content));
}

TEST(RunProcess, ChildGetsNullStreamsAndNoDescriptorsOfOurs) {
    // A descriptor opened without O_CLOEXEC must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the ones the script expects to be open, so the leaked one must lie
    // above them for the second check to mean anything.
    ASSERT_GE(leaked, 3);
    // $$ stays the main shell's pid even inside $(...), so readlink inspects that shell's streams
    // and not its own piped output. Exit 5 means a stream is not /dev/null, 6 that the leaked
    // descriptor came through.
    const std::string script =
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 5; done; "
        "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 6; exit 0";
    EXPECT_EQ(runProcess({"/bin/sh", "-c", script}, nullptr), 0);
    ::close(leaked);
}

TEST(RunProcess, KillsAtTheTimeLimit) {
    std::string error;
    EXPECT_EQ(runProcessWithLimit({"/bin/sleep", "30"}, nullptr, 100ms, &error), -1);
    EXPECT_NE(error.find("killed"), std::string::npos) << error;
}

TEST(RunProcess, CancelStopsTheChild) {
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancel = true;
    });
    std::string error;
    // EXPECT rather than ASSERT, since returning here would destroy a joinable thread, which ends
    // the whole program.
    EXPECT_EQ(runProcess({"/bin/sleep", "30"}, &cancel, &error), -1);
    canceller.join();
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
}

TEST(RunProcess, CancelledBeforehandStartsNothing) {
    TempDir dir;
    const std::atomic<bool> cancel{true};
    std::string error;
    // touch would leave the marker behind if it ran even briefly, so its absence below shows that
    // no child was started.
    EXPECT_EQ(runProcess({"/bin/touch", dir.file("marker")}, &cancel, &error), -1);
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    EXPECT_EQ(::access(dir.file("marker").c_str(), F_OK), -1);
}

class Translators : public ::testing::Test {
protected:
    // The folder setting outlives the fixture object, so it is reset here, which gtest does after
    // failed tests too and before dir is deleted.
    void TearDown() override { setTranslatorDirForTests(""); }
    TempDir dir;
};

TEST_F(Translators, CommandsRunTheTranslatorBesideTheExecutable) {
    const std::string script = dir.file("netsh");
    // Exit code 7 needs the first argument to be exactly "interface", so it proves both that this
    // script ran and that the arguments reached it.
    const std::string text = "#!/bin/sh\ntest \"$1\" = interface && exit 7\nexit 1\n";
    ASSERT_TRUE(writeFile(script, Bytes(text.begin(), text.end())));
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    setTranslatorDirForTests(dir.path());
    EXPECT_EQ(runProcess(u"netsh interface ipv4 show config", nullptr), 7);
    // The upper-case name with its .EXE ending must lead to the same script, the file named plain
    // netsh.
    EXPECT_EQ(runProcess(u"NETSH.EXE interface", nullptr), 7);
}

TEST_F(Translators, MissingTranslatorIsAClearError) {
    setTranslatorDirForTests(dir.path());
    std::string error;
    EXPECT_EQ(runProcess(u"route add 10.0.0.0 mask 255.0.0.0 10.0.0.1", nullptr, &error), -1);
    EXPECT_NE(error.find("translator program " + dir.file("route")), std::string::npos) << error;
}

TEST(ExecutableDir, IsTheTestProgramsFolder) {
    const std::string dir = executableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
}

}  // namespace
}  // namespace orvix
