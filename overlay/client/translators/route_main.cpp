// route for this platform: the IPv4 route commands that the client runs,
//   route add|delete D mask M [G] [if I]
// carried out with iproute2. Any other command line is refused.
#include <net/if.h>

#include <cstdint>

#include <string>
#include <vector>

#include "overlay/client/translators/translator.h"

namespace {

using orvix::translator::report;
using orvix::translator::sameWord;

constexpr const char* kProgram = "route";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = orvix::translator::arguments(argc, argv);
    if (args.size() < 4 || !sameWord(args[2], "mask")) {
        return report(kProgram, "unknown command line");
    }
    const bool add = sameWord(args[0], "add");
    if (!add && !sameWord(args[0], "delete")) return report(kProgram, "unknown command line");

    const auto destination = orvix::translator::canonicalIpv4(args[1]);
    const auto prefix = orvix::translator::prefixOfMask(args[3]);
    // This tests whether the optionals hold a value, so a prefix length of 0 is not mistaken for a
    // bad mask.
    if (!destination || !prefix) return report(kProgram, "bad destination or mask");

    std::size_t next = 4;
    std::string gateway;
    // Any word here other than "if" has to be a gateway.
    if (next < args.size() && !sameWord(args[next], "if")) {
        const auto parsed = orvix::translator::canonicalIpv4(args[next]);
        if (!parsed) return report(kProgram, "bad gateway: " + args[next]);
        gateway = *parsed;
        ++next;
    }
    std::string device;
    if (next < args.size() && sameWord(args[next], "if")) {
        // An interface is accepted for add only, and the index must follow the word "if".
        if (!add || next + 1 >= args.size()) return report(kProgram, "unknown command line");
        const std::string& index = args[next + 1];
        char name[IF_NAMESIZE] = {};
        // Ten digits always fit unsigned long long, so std::stoull cannot throw. The comparison
        // with UINT32_MAX must precede the cast, which would otherwise wrap 4294967297 round to
        // index 1.
        if (index.empty() || index.size() > 10 ||
            index.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(index) > UINT32_MAX ||
            ::if_indextoname(static_cast<unsigned>(std::stoull(index)), name) == nullptr) {
            return report(kProgram, "no interface with index " + index, 1);
        }
        device = name;
        next += 2;
    }
    if (next != args.size()) return report(kProgram, "unknown command line");
    // A delete may leave the gateway out; the ip command then simply has no via part.
    if (add && gateway.empty()) return report(kProgram, "add needs a gateway");

    std::vector<std::string> ip{"-4", "route", add ? "add" : "del",
                                *destination + "/" + std::to_string(*prefix)};
    if (!gateway.empty()) ip.insert(ip.end(), {"via", gateway});
    if (!device.empty()) ip.insert(ip.end(), {"dev", device});
    return orvix::translator::runIp(kProgram, ip);
}
