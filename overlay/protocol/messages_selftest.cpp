// The library's self-test of the name-probe records: it pins their sizes
// and tail rules, so a change to either shows up before it reaches a peer.
#include <string_view>

#include "overlay/protocol/messages.h"

namespace orvix {

namespace {

// Returns false so that a check can set its text and leave in one statement.
bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

// A non-zero fill makes a salt that was lost on the way differ from a record's zeroed default.
SaltBytes testSalt() {
    SaltBytes salt;
    salt.fill(0x5A);
    return salt;
}

// MTU and port get recognisable values that the checks compare after parsing; the interval, relay
// flag and config version keep their default of 0.
DiscoverOk testReply(std::string_view name) {
    DiscoverOk reply;
    reply.Status = StatusOK;
    reply.Salt = testSalt();
    reply.MTU = 1280;
    reply.PublicEndpoint.Fam = FamIPv4;
    reply.PublicEndpoint.IP[0] = 1;
    reply.PublicEndpoint.IP[1] = 2;
    reply.PublicEndpoint.IP[2] = 3;
    reply.PublicEndpoint.IP[3] = 4;
    reply.PublicEndpoint.Port = 5555;
    reply.NetworkName = name;
    return reply;
}

// Tries three forms in turn: no trailing byte, the flag byte, and the flag byte with two more
// behind it. The later forms are built from the earlier ones.
bool discoverChecks(std::string& error) {
    Discover plain;
    plain.Salt = testSalt();
    plain.Timestamp = 9;
    Bytes wire = plain.marshal();
    if (wire.size() != SaltSize + 8)
        return fail(error, "self test: the two-field Discover is not salt+8 bytes");
    Discover parsed;
    if (!Discover::parse(wire.data(), wire.size(), parsed) || parsed.WantName)
        return fail(error, "self test: a plain Discover parsed as a name request");

    // Copied from plain so that only the flag differs, which lets the parsed salt and timestamp be
    // compared with plain's.
    Discover named = plain;
    named.WantName = true;
    Bytes flagged = named.marshal();
    if (flagged.size() != SaltSize + 9 || flagged.back() != DiscoverNameFlag)
        return fail(error, "self test: the name flag is not one trailing byte");
    Discover back;
    if (!Discover::parse(flagged.data(), flagged.size(), back) || !back.WantName ||
        back.Salt != plain.Salt || back.Timestamp != plain.Timestamp)
        return fail(error, "self test: the flagged Discover did not round trip");

    // The flagged form has 25 bytes, so this one has 27; parse reads one byte after the timestamp
    // and must refuse the two left over.
    Bytes padded = flagged;
    padded.push_back(0);
    padded.push_back(0);
    Discover rejected;
    if (Discover::parse(padded.data(), padded.size(), rejected))
        return fail(error, "self test: two trailing bytes were accepted");
    return true;
}

// The reply without a name comes first because its size is the baseline for the named one.
bool discoverOkChecks(std::string& error) {
    Bytes nameless = testReply("").marshal();
    DiscoverOk plain;
    if (!DiscoverOk::parse(nameless.data(), nameless.size(), plain) || !plain.NetworkName.empty())
        return fail(error, "self test: a reply without a name did not parse cleanly");
    if (plain.MTU != 1280 || plain.PublicEndpoint.Port != 5555 || plain.PublicEndpoint.IP[3] != 4)
        return fail(error, "self test: the fixed reply fields moved");

    // The non-ASCII text tells bytes from characters: in UTF-8 it is 17 characters but 28 bytes,
    // and size() counts the bytes.
    const std::string_view name = "Главная сеть 2026";
    Bytes named = testReply(name).marshal();
    if (named.size() != nameless.size() + name.size())
        return fail(error, "self test: the name is not one wire byte per byte");
    DiscoverOk back;
    if (!DiscoverOk::parse(named.data(), named.size(), back) || back.NetworkName != name)
        return fail(error, "self test: the trailing network name did not round trip");
    if (back.MTU != 1280 || back.PublicEndpoint.Port != 5555)
        return fail(error, "self test: the name pushed the fixed reply fields out of place");
    return true;
}

}  // namespace

// The second group runs only if the first passes, so it cannot overwrite an earlier failure's
// text.
bool messagesSelfTest(std::string& error) {
    return discoverChecks(error) && discoverOkChecks(error);
}

}  // namespace orvix
