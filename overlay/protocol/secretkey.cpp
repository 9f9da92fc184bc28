/*
 * Converts between a nine-byte key in hex and its address and password. Decoding strips white
 * space, checks the length, then lets the CRC decide which of two byte layouts applies before the
 * address is unmasked; encoding goes the other way for the current layout only. The CRC covers the
 * masked address, so it can be tested before anything is unmasked. The self test pins both
 * directions to fixed key texts.
 */
#include "overlay/protocol/secretkey.h"

#include <array>
#include <cstring>

#include "overlay/protocol/deployment.h"
#include "overlay/protocol/hex_text.h"

namespace orvix {

namespace {

using KeyBytes = std::array<std::uint8_t, secretKeyLen / 2>;
// Changing the mask leaves existing keys with a valid checksum, which covers the masked bytes, but
// makes them decode to another address.
constexpr const auto& kMask = deploy::kSecretKeyAddrMask;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two characters per byte, high nibble first; false at the first non-hex
// character or for an odd length.
bool fromHex(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return true;
}

std::string renderIPv4(const std::uint8_t* octets) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i != 0) text += '.';
        text += std::to_string(octets[i]);
    }
    return text;
}

// Parses a canonical dotted quad (no leading zeros, nothing around it).
bool parseIPv4(const std::string& text, std::uint8_t* octets) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Up to four digits are taken so that a fourth one is noticed and refused below, while
        // value stays under 10000 and cannot overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        octets[part] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size() && renderIPv4(octets) == text;
}

bool isKeySpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Reads address and password at the given offsets of a checked key.
bool readLayout(const KeyBytes& b, std::size_t addrAt, std::size_t passAt, SecretKey& key,
                std::string& error) {
    // A byte XORed with itself is 0, so stored bytes equal to the mask stand for 0.0.0.0.
    if (std::memcmp(b.data() + addrAt, kMask.data(), kMask.size()) == 0) {
        error = "address is 0.0.0.0";
        return false;
    }
    std::uint8_t octets[4];
    for (int i = 0; i < 4; ++i) octets[i] = b[addrAt + i] ^ kMask[i];
    key.Address = renderIPv4(octets);
    key.Password = hexText(b.data() + passAt, 4);
    return true;
}

struct Vector {
    const char* key;
    const char* address;
    const char* password;
};

// Made with the deployment's address mask; each address and password pair
// appears once per layout.
constexpr Vector kVectors[] = {
    {"5e0badc0de91c36699", "203.0.113.7", "0badc0de"},
    {"f3a1b2c3d450d709b6", "10.20.30.40", "a1b2c3d4"},
};
constexpr Vector kLegacyVectors[] = {
    {"91c366990badc0defd", "203.0.113.7", "0badc0de"},
    {"50d709b6a1b2c3d42d", "10.20.30.40", "a1b2c3d4"},
};

}  // namespace

std::uint8_t secretKeyCrc8(const std::uint8_t* data, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Bits leave at the top, and each 1 that falls out folds 0x07 into the rest. The single
        // byte 0x01 reaches 0x80 after seven shifts, and the eighth gives 0x07.
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

std::string SecretKey::dialAddress() const {
    return Address + ":" + std::to_string(CoordinatorPort);
}

bool decodeSecretKey(std::string_view text, SecretKey& key, std::string& error) {
    error.clear();
    std::string digits;
    // Characters are checked before the length, so a stray letter such as g is reported as not hex
    // even in a text of the wrong length.
    for (char c : text) {
        if (isKeySpace(c)) continue;
        if (hexValue(c) < 0) {
            error = "not a hex string";
            return false;
        }
        digits += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Seventeen digits end here, sixteen at the length check below.
    if (digits.empty() || digits.size() % 2 != 0) {
        error = "not a hex string";
        return false;
    }
    if (digits.size() != secretKeyLen) {
        error = "not 18 hex characters";
        return false;
    }
    std::string raw;
    // The result needs no check: 18 hex digits always give nine bytes.
    fromHex(digits, raw);
    KeyBytes b{};
    std::memcpy(b.data(), raw.data(), b.size());

    // Current layout first: checksum, password, address.
    SecretKey decoded;
    // In 5e0badc0de91c36699 the byte 5e is the CRC of the eight bytes after it, 0badc0de is the
    // password and 91c36699 the masked address. If the checksums of both layouts match, this one
    // wins, and a zero address found here is final, with no second try as legacy.
    if (secretKeyCrc8(b.data() + 1, 8) == b[0]) {
        if (!readLayout(b, 5, 1, decoded, error)) return false;
    } else if (secretKeyCrc8(b.data(), 8) == b[8]) {
        // Legacy layout: address, password, checksum.
        if (!readLayout(b, 0, 4, decoded, error)) return false;
    } else {
        error = "checksum mismatch";
        return false;
    }
    key = std::move(decoded);
    return true;
}

bool encodeSecretKey(const SecretKey& key, std::string& text, std::string& error) {
    std::uint8_t octets[4];
    // The octets are all set only once parsing succeeds, so the zero test has to come second.
    if (!parseIPv4(key.Address, octets) ||
        (octets[0] | octets[1] | octets[2] | octets[3]) == 0) {
        error = "address must be an IPv4 address";
        return false;
    }
    std::string password;
    // The password is packed to four bytes, so upper and lower case spellings give the same key
    // text.
    if (key.Password.size() != JoinPasswordLen || !fromHex(key.Password, password)) {
        error = "password must be eight hex characters";
        return false;
    }
    KeyBytes b{};
    std::memcpy(b.data() + 1, password.data(), 4);
    for (int i = 0; i < 4; ++i) b[5 + i] = octets[i] ^ kMask[i];
    // Computed last, since it covers the password and the masked address placed just above.
    b[0] = secretKeyCrc8(b.data() + 1, 8);
    text = hexText(b.data(), b.size());
    return true;
}

namespace {

// Decodes a pinned row and compares its fields; false with the given texts.
bool vectorDecodes(const Vector& v, const char* decodeFailed, const char* fieldsDiffer,
                   std::string& error) {
    SecretKey decoded;
    std::string why;
    if (!decodeSecretKey(v.key, decoded, why)) {
        error = decodeFailed + why;
        return false;
    }
    if (decoded.Address != v.address || decoded.Password != v.password) {
        error = fieldsDiffer;
        return false;
    }
    // The port is a literal, so a changed CoordinatorPort fails here.
    if (decoded.dialAddress() != std::string(v.address) + ":3457") {
        error = "self test: wrong dial address";
        return false;
    }
    return true;
}

}  // namespace

bool secretKeySelfTest(std::string& error) {
    for (const Vector& v : kVectors) {
        std::string text;
        std::string why;
        if (!encodeSecretKey(SecretKey{v.address, v.password}, text, why)) {
            error = "self test: encode failed: " + why;
            return false;
        }
        if (text != v.key) {
            error = "self test: encoded key drifted from the pinned vector";
            return false;
        }
        if (!vectorDecodes(v, "self test: decode failed: ",
                           "self test: the vector decoded into different fields", error))
            return false;
    }
    // Decoded only, since encodeSecretKey cannot produce this layout.
    for (const Vector& v : kLegacyVectors) {
        if (!vectorDecodes(v, "self test: legacy decode failed: ",
                           "self test: the legacy vector decoded into different fields", error))
            return false;
    }
    error.clear();
    return true;
}

}  // namespace orvix
