// The console's command line: single-dash flags read the way Go's flag
// package reads them ("-port 2222", "-port=2222", "--port 2222", "-list",
// "-list=false"), their help text, and the usage text shown without a key.
#pragma once

#include <string>
#include <vector>

namespace orvix::console {

// An example device id for the help and usage texts.
inline constexpr const char* kExampleMac = "02:4f:52:56:49:58";

// The options, with their defaults.
struct Options {
    std::string key;      // -key
    std::string keyfile;  // -keyfile
    std::string mac;      // -mac
    int port = 22;        // -port
    bool list = false;    // -list
};

enum class ParseResult {
    Run,    // options read; go on
    Help,   // -h or -help: print the flag help, exit 0
    Error   // malformed: print the message and the flag help, exit 2
};

// Reads the arguments after the program name. Reading stops at the first
// argument that is no flag, or after "--"; the rest is ignored. On Error,
// `message` holds one line naming the fault (no line end). A port outside
// 1..65535 is an error.
ParseResult parseCommandLine(const std::vector<std::string>& args, Options& options,
                             std::string& message);

// "Usage of <program>:" and one entry per flag, sorted by name, each with
// its type, help line and a non-empty default.
std::string flagHelp(const std::string& program);

// The text printed to standard output when no key is found.
std::string usageText();

}  // namespace orvix::console
