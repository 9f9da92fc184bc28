/*
 * Parses the words of a Windows-style command line and runs ip on behalf of the translators. The
 * parsing helpers signal bad input through false or an empty optional and print nothing, so the
 * caller chooses the message and passes it to report. runIp is different: it finds the program,
 * runs it and reports a failure itself, so its callers only pass the code on. No state is kept
 * between calls.
 */
#include "overlay/client/translators/translator.h"

#include <unistd.h>

#include <bit>
#include <cstdio>
#include <iostream>

#include "overlay/client/process.h"
#include "overlay/protocol/ids.h"

namespace orvix::translator {

namespace {

// ip lives in one of these on every Debian layout; PATH is never consulted.
constexpr const char* kIpCandidates[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};

std::string ipProgram() {
    for (const char* path : kIpCandidates) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// Maps A to Z only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Hands code back so that a caller can print and leave in one statement, as in "return
// report(...)".
int report(std::string_view program, const std::string& message, int code) {
    std::cerr << program << ": " << message << '\n';
    return code;
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool sameWord(std::string_view a, std::string_view b) {
    // Equal lengths make the index valid for both views in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string unquote(std::string_view text) {
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

bool keyValues(const std::vector<std::string>& args, std::size_t first,
               std::map<std::string, std::string>& out) {
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::size_t eq = args[i].find('=');
        // The split is at the first '=', so a value may contain more of them; an empty key is
        // refused.
        if (eq == std::string::npos || eq == 0) return false;
        std::string key;
        for (char c : args[i].substr(0, eq)) key.push_back(lower(c));
        // Keys are lowered before they are stored, so "MTU=1 mtu=2" counts as a repeat and fails.
        // Pairs read before a failure stay in out.
        if (!out.emplace(key, unquote(std::string_view(args[i]).substr(eq + 1))).second) {
            return false;
        }
    }
    return true;
}

std::optional<int> prefixOfMask(std::string_view mask) {
    std::uint32_t value = 0;
    if (!parseIpv4(mask, value)) return std::nullopt;
    const int bits = std::popcount(value);
    if (value != maskForPrefix(bits)) return std::nullopt;  // holes in the mask
    return bits;
}

std::optional<std::string> canonicalIpv4(std::string_view text) {
    std::uint32_t value = 0;
    if (!parseIpv4(text, value)) return std::nullopt;
    return uintToIp(value);
}

int runIp(std::string_view program, const std::vector<std::string>& args) {
    const std::string ip = ipProgram();
    if (ip.empty()) return report(program, "iproute2 (ip) is not installed", -1);
    std::vector<std::string> argv{ip};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    const int code = runProcess(argv, nullptr, &error);
    if (code != 0) {
        // Joined for the message only; the command itself ran from argv, where each argument stays
        // separate.
        std::string line = "ip";
        for (const std::string& a : args) line += " " + a;
        report(program, line + " failed (exit " + std::to_string(code) + ")" +
                            (error.empty() ? "" : ": " + error), code);
    }
    return code;
}

}  // namespace orvix::translator
