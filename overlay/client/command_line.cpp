/*
 * Splits a command line into arguments by the Windows quoting rules and leads the runProcess
 * overloads into one call: the text form splits, the vector form adds the standard time limit.
 * Splitting works on UTF-16 units and converts an argument to UTF-8 once it is complete.
 */
#include "overlay/client/process.h"
#include "overlay/client/text.h"

namespace orvix {

std::vector<std::string> splitCommandLine(std::u16string_view line) {
    std::vector<std::string> args;
    std::u16string current;
    bool inArg = false;  // an argument has started, even an empty quoted one
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const char16_t c = line[i];
        if (!quoted && (c == u' ' || c == u'\t')) {
            if (inArg) args.push_back(wideToUtf8(current));
            current.clear();
            inArg = false;
            ++i;
            continue;
        }
        // Set before the character is examined, so a bare pair of quotes still yields an empty
        // argument, while a run of blanks yields none.
        inArg = true;
        if (c == u'\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == u'\\') ++n, ++i;
            // Backslashes are special only in front of a quote. Two and a quote give one backslash
            // and a quote that toggles; three and a quote give one backslash and a literal quote.
            // In C:\dir the backslash is simply kept.
            if (i < line.size() && line[i] == u'"') {
                current.append(n / 2, u'\\');
                if (n % 2 == 1) {
                    current.push_back(u'"');
                    ++i;
                }
                // An even count leaves the quote to toggle below.
            } else {
                current.append(n, u'\\');
            }
            continue;
        }
        if (c == u'"') {
            // Inside quotes a doubled quote stands for one literal quote and the quoted part goes
            // on: "a""b" gives a"b.
            if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                current.push_back(u'"');
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    // The last argument has no blank behind it to end it; an unclosed quote also ends here.
    if (inArg) args.push_back(wideToUtf8(current));
    return args;
}

int runProcess(std::u16string_view commandLine, const std::atomic<bool>* cancel,
               std::string* error) {
    return runProcess(splitCommandLine(commandLine), cancel, error);
}

int runProcess(const std::vector<std::string>& argv, const std::atomic<bool>* cancel,
               std::string* error) {
    return runProcessWithLimit(argv, cancel, kProcessTimeLimit, error);
}

}  // namespace orvix
