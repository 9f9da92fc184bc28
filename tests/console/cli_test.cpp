/*
 * Checks the command line of orvssh: what parseCommandLine makes of the arguments, and the exact
 * help and usage texts. Table rows pair arguments with either the Options they must produce or the
 * message they must fail with. Each row starts from fresh Options, so nothing carries over from
 * the row before.
 */
#include "console/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix::console {
namespace {

// An expected value written as {} stands for the default Options, which is what an empty command
// line must leave.
struct Good {
    std::vector<std::string> args;
    Options expected;
};

// Compares field by field. A field added to Options must be added here as well, or a wrong value
// in it would go unnoticed.
bool same(const Options& a, const Options& b) {
    return a.key == b.key && a.keyfile == b.keyfile && a.mac == b.mac && a.port == b.port &&
           a.list == b.list;
}

TEST(ConsoleCommandLine, FlagsAreReadTheGoWay) {
    // A string flag takes the next argument whatever it looks like, so "-key -list" sets the key
    // to "-list" and leaves the list off. The boolean -list takes a value only after "=". Parsing
    // stops at "--", at a lone "-" and at the first plain word, which is why the invalid "-port x"
    // behind them causes no error. Numbers may be hexadecimal: 0x10 gives port 16.
    const std::vector<Good> cases = {
        {{}, {}},
        {{"-key", "abc"}, {"abc", "", "", 22, false}},
        {{"-key=abc"}, {"abc", "", "", 22, false}},
        {{"--key", "abc"}, {"abc", "", "", 22, false}},
        {{"-port", "2222", "-list"}, {"", "", "", 2222, true}},
        {{"-port=0x10"}, {"", "", "", 16, false}},
        {{"-list=false"}, {"", "", "", 22, false}},
        {{"-list=1", "-mac", "02:00:00:00:00:01"}, {"", "", "02:00:00:00:00:01", 22, true}},
        {{"-keyfile", "/tmp/k", "rest", "-port", "x"}, {"", "/tmp/k", "", 22, false}},
        {{"--", "-port", "x"}, {}},
        {{"-", "-port", "x"}, {}},
        {{"-key", "-list"}, {"-list", "", "", 22, false}},
    };
    for (const Good& c : cases) {
        Options o;
        std::string message;
        ASSERT_EQ(parseCommandLine(c.args, o, message), ParseResult::Run) << message;
        EXPECT_TRUE(same(o, c.expected)) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

struct Bad {
    std::vector<std::string> args;
    const char* message;
};

TEST(ConsoleCommandLine, MalformedLinesNameTheirFault) {
    // A port can fail in three ways: "abc" is no number, 99999999999 is too large to be read as
    // one, and 0, 65536 and -1 are read but lie outside 1..65535. A boolean flag has its own
    // wording, with no "flag" before its name.
    const std::vector<Bad> cases = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-key"}, "flag needs an argument: -key"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
        {{"-port", "0"}, "invalid value \"0\" for flag -port: port must be 1..65535"},
        {{"-port", "65536"}, "invalid value \"65536\" for flag -port: port must be 1..65535"},
        {{"-port=-1"}, "invalid value \"-1\" for flag -port: port must be 1..65535"},
        {{"-list=maybe"}, "invalid boolean value \"maybe\" for -list: parse error"},
        {{"---key"}, "bad flag syntax: ---key"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const Bad& c : cases) {
        Options o;
        std::string message;
        EXPECT_EQ(parseCommandLine(c.args, o, message), ParseResult::Error) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

TEST(ConsoleCommandLine, HelpIsAskedForWithHOrHelp) {
    // Help has a result of its own, neither Run nor Error, so that a caller can tell a request for
    // help from a mistake.
    for (const char* flag : {"-h", "-help", "--help", "--h"}) {
        Options o;
        std::string message;
        EXPECT_EQ(parseCommandLine({flag}, o, message), ParseResult::Help) << flag;
    }
}

TEST(ConsoleCommandLine, HelpListsEveryFlagWithItsText) {
    // The flags stand in alphabetical order, each text on a line indented by four spaces and a
    // tab. The boolean -list shows no type, and only -port shows a default.
    const std::string expected = std::string(
                                     "Usage of orvssh:\n"
                                     "  -key string\n"
                                     "    \tключ сети (18 hex из веб-панели координатора)\n"
                                     "  -keyfile string\n"
                                     "    \tфайл с ключом сети (по умолчанию orvssh.key рядом с программой)\n"
                                     "  -list\n"
                                     "    \tпоказать борты сети и выйти\n"
                                     "  -mac string\n"
                                     "    \tMAC борта (") +
                                 kExampleMac +
                                 "), если в сети несколько\n"
                                 "  -port int\n"
                                 "    \tлокальный порт SSH-прокси (default 22)\n";
    EXPECT_EQ(flagHelp("orvssh"), expected);
}

TEST(ConsoleCommandLine, UsageTextHasItsFifteenLines) {
    const std::string text = usageText();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("orvssh — SSH к борту Tarvex через ORVIX\n\n", 0), 0u);
    // The count includes the empty line after the heading.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    // The key file comes first; the flag is said to show the key to everyone.
    EXPECT_LT(text.find("-keyfile orvssh.key"), text.find("-key <ключ сети>"));
    EXPECT_NE(text.find("строке виден всем в списке процессов — лучше -keyfile\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("Ключи: -mac ") + kExampleMac + " — сразу, без вопросов,\n"),
              std::string::npos);
    EXPECT_NE(text.find("Дополнительно:  -port 2222              (если порт 22 занят)\n"),
              std::string::npos);
}

}  // namespace
}  // namespace orvix::console
