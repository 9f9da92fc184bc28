/*
 * Parses the argument vector into Options and builds the help texts. One table, flagDefs, drives
 * both sides: parseCommandLine splits an argument into name and value, looks the name up with
 * findFlag and hands the value to setFlag, while flagHelp prints the same entries. The type in an
 * entry decides whether a value is required and which parser checks it. Options are written as
 * flags are read, so a repeated flag keeps its last value, and those set before an error stay set.
 */
#include "console/cli.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "console/text.h"

namespace orvix::console {
namespace {

enum class FlagType { Text, Int, Bool };

// The pointers are not owned, so the texts behind them must live as long as the table.
struct FlagDef {
    const char* name;
    FlagType type;
    const char* help;
    const char* defaultText;  // shown as "(default ...)" when not empty
};

// The text is static because the flag table keeps its c_str(); a temporary string would leave that
// pointer dangling.
const std::string& macHelp() {
    static const std::string text = std::string("MAC борта (") + kExampleMac + "), если в сети несколько";
    return text;
}

// Sorted by name, as the help lists them.
const FlagDef* flagDefs(std::size_t& count) {
    static const FlagDef defs[] = {
        {"key", FlagType::Text, "ключ сети (18 hex из веб-панели координатора)", ""},
        {"keyfile", FlagType::Text,
         "файл с ключом сети (по умолчанию orvssh.key рядом с программой)", ""},
        {"list", FlagType::Bool, "показать борты сети и выйти", ""},
        {"mac", FlagType::Text, macHelp().c_str(), ""},
        {"port", FlagType::Int, "локальный порт SSH-прокси", "22"},
    };
    count = sizeof(defs) / sizeof(defs[0]);
    return defs;
}

const FlagDef* findFlag(std::string_view name) {
    std::size_t count = 0;
    const FlagDef* defs = flagDefs(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (name == defs[i].name) return &defs[i];
    }
    return nullptr;
}

// Accepts just these twelve spellings, so "yes" or "tRUE" fails; value is left untouched on
// failure.
bool parseBool(std::string_view text, bool& value) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == t) { value = true; return true; }
    }
    for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == t) { value = false; return true; }
    }
    return false;
}

// An integer with an optional sign and a 0x, 0o, 0b or leading-0 base
// prefix; the error is "parse error" or "value out of range".
bool parseInt(const std::string& text, int& value, std::string& error) {
    std::string_view s = text;
    bool negative = false;
    // The sign comes off before the base prefix is looked for, so "-0x10" is read as -16.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" skips this and stays decimal. "022" becomes octal 18, "08" fails because 8 is no
    // octal digit, and "0x" leaves no digits and is a parse error.
    if (s.size() > 1 && s[0] == '0') {
        const char p = s[1];
        if (p == 'x' || p == 'X') { base = 16; s.remove_prefix(2); }
        else if (p == 'o' || p == 'O') { base = 8; s.remove_prefix(2); }
        else if (p == 'b' || p == 'B') { base = 2; s.remove_prefix(2); }
        else { base = 8; s.remove_prefix(1); }
    }
    if (s.empty()) { error = "parse error"; return false; }
    long long v = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || d >= base) { error = "parse error"; return false; }
        v = v * base + d;
        // Stopping inside the loop keeps v far from overflowing however long the text is. The
        // bound is one above the largest int so that -2147483648 can get through; a positive
        // 2147483648 is caught after the sign is applied.
        if (v > 0x7fffffffLL + 1) { error = "value out of range"; return false; }
    }
    if (negative) v = -v;
    if (v > 0x7fffffffLL || v < -0x7fffffffLL - 1) { error = "value out of range"; return false; }
    value = static_cast<int>(v);
    return true;
}

// Integer and boolean entries are stored by type alone, in port and list, so a second flag of
// either type needs a test of its name here. Options change only after the value has passed its
// checks.
bool setFlag(const FlagDef& def, const std::string& text, Options& options, std::string& message) {
    const std::string name = def.name;
    if (def.type == FlagType::Int) {
        int v = 0;
        std::string why;
        if (!parseInt(text, v, why)) {
            message = fmt::format("invalid value {} for flag -{}: {}", quoteText(text), name, why);
            return false;
        }
        // A port of 0 would let the system pick one nobody knows, and any
        // other value outside the TCP range cannot be listened on.
        if (v < 1 || v > 65535) {
            message = fmt::format("invalid value {} for flag -{}: port must be 1..65535",
                                  quoteText(text), name);
            return false;
        }
        options.port = v;
        return true;
    }
    if (def.type == FlagType::Bool) {
        bool v = false;
        if (!parseBool(text, v)) {
            message = fmt::format("invalid boolean value {} for -{}: parse error", quoteText(text), name);
            return false;
        }
        options.list = v;
        return true;
    }
    // The last branch takes every other text flag as -mac; a new text flag needs its own branch
    // before it.
    if (name == "key") options.key = text;
    else if (name == "keyfile") options.keyfile = text;
    else options.mac = text;
    return true;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, Options& options,
                             std::string& message) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as an ordinary argument and ends the flags, as does an empty string.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t minuses = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the flags
            minuses = 2;
        }
        std::string name = arg.substr(minuses);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            message = "bad flag syntax: " + arg;
            return ParseResult::Error;
        }
        bool hasValue = false;
        std::string value;
        // Only the first "=" splits, so "-key=a=b" gives the value "a=b", and "-key=" gives an
        // empty value that still counts as given.
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const FlagDef* def = findFlag(name);
        if (def == nullptr) {
            // Tested only after the table lookup fails, so a flag defined as "h" or "help" would
            // take precedence.
            if (name == "help" || name == "h") return ParseResult::Help;
            message = "flag provided but not defined: -" + name;
            return ParseResult::Error;
        }
        // A boolean flag does not consume the next argument: "-list false" sets list to true, and
        // "false" then ends the reading. Only "-list=false" turns it off.
        if (def->type == FlagType::Bool && !hasValue) {
            value = "true";
        } else if (!hasValue) {
            if (i + 1 >= args.size()) {
                message = "flag needs an argument: -" + name;
                return ParseResult::Error;
            }
            // The next argument is taken whatever it looks like, so "-key -list" makes "-list" the
            // key. The increment keeps the loop from reading it again as a flag.
            value = args[++i];
        }
        if (!setFlag(*def, value, options, message)) return ParseResult::Error;
    }
    return ParseResult::Run;
}

std::string flagHelp(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    std::size_t count = 0;
    const FlagDef* defs = flagDefs(count);
    for (std::size_t i = 0; i < count; ++i) {
        const FlagDef& d = defs[i];
        std::string line = std::string("  -") + d.name;
        if (d.type == FlagType::Text) line += " string";
        if (d.type == FlagType::Int) line += " int";
        // Only a one-letter boolean such as "  -x" fits in four characters and keeps its help on
        // the same line; longer entries put it on an indented second line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += d.help;
        if (*d.defaultText != '\0') line += fmt::format(" (default {})", d.defaultText);
        out += line + "\n";
    }
    return out;
}

std::string usageText() {
    // The first literal is wrapped in std::string because kExampleMac is a plain pointer, and two
    // character pointers cannot be joined with +.
    return std::string(
               "orvssh — SSH к борту Tarvex через ORVIX\n"
               "\n"
               "  orvssh.exe -keyfile orvssh.key    ключ сети из файла (по умолчанию рядом с программой)\n"
               "  orvssh.exe -key <ключ сети>       18 hex из веб-панели координатора; ключ в командной\n"
               "                                    строке виден всем в списке процессов — лучше -keyfile\n"
               "\n"
               "Борт выбирается автоматически; если бортов несколько — покажет меню\n"
               "(номер, MAC или имя). Ключи: -mac ") +
           kExampleMac +
           " — сразу, без вопросов,\n"
           "-list — показать борты сети и выйти.\n"
           "\n"
           "После запуска слушается 127.0.0.1:22 — подключайтесь любой утилитой:\n"
           "\n"
           "  ssh root@127.0.0.1                WinSCP: 127.0.0.1\n"
           "  pscp файл root@127.0.0.1:/tmp/    VSCode Remote-SSH: 127.0.0.1\n"
           "\n"
           "Дополнительно:  -port 2222              (если порт 22 занят)\n";
}

}  // namespace orvix::console
