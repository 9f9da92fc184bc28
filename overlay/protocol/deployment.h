// Constants of the whole deployment: the labels that the key derivations
// mix in, the machine-fingerprint prefixes, the key text's address mask, the
// key-blob salt, and the update host with the key its releases are signed
// with. The coordinator and the boards compute the same values
// from the labels that reach the wire, and every program that shares the
// state directory must read its files with the same ones, so each value is
// set here once and never changed once keys, files or blobs exist.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvix::deploy {

// Network id: SHA-256 over this label and the password.
inline constexpr std::string_view kNetworkIdLabel = "tarvex overlay net id";
static_assert(kNetworkIdLabel.size() == 21);

// Network keys: HKDF salt prefix (followed by the decimal network id) and
// the info prefix (followed by "|enc" or "|mac").
inline constexpr std::string_view kNetworkKeysSaltLabel = "tarvex-nk:";
static_assert(kNetworkKeysSaltLabel.size() == 10);
inline constexpr std::string_view kNetworkKeysInfoPrefix = "tarvex-netkeys";
static_assert(kNetworkKeysInfoPrefix.size() == 14);

// Session nonce prefix: the HKDF salt for the 4-byte prefix of every nonce.
inline constexpr std::string_view kNoncePrefixSalt = "npfx-1";
static_assert(kNoncePrefixSalt.size() == 6);

// Network key text: octet i of the coordinator address is XORed with byte i.
inline constexpr std::array<std::uint8_t, 4> kSecretKeyAddrMask = {0x5a, 0xc3, 0x17, 0x9e};

// Device id: SHA-256 over this label and the hardware serial.
inline constexpr std::string_view kSerialLabel = "tarvex-serial:";
static_assert(kSerialLabel.size() == 14);

// Sealed device and identity files: HKDF salt and info of the file key.
inline constexpr std::string_view kDeviceFileSalt = "tarvex-device-file:";
static_assert(kDeviceFileSalt.size() == 19);
inline constexpr std::string_view kDeviceFileInfo = "tarvex-filekey";
static_assert(kDeviceFileInfo.size() == 14);

// Machine fingerprint: the prefix names the source of the value after it.
inline constexpr std::string_view kFingerprintMachinePrefix = "machine-guid:";
static_assert(kFingerprintMachinePrefix.size() == 13);
inline constexpr std::string_view kFingerprintHostPrefix = "hostname:";
static_assert(kFingerprintHostPrefix.size() == 9);

// The machine id must not leave the machine, so the serial of last resort
// sent to the coordinator is an HMAC of this label keyed by the machine id.
inline constexpr std::string_view kMachineSerialLabel = "tarvex-machine-serial";
static_assert(kMachineSerialLabel.size() == 21);

// Pin files: SHA-256 over this label and the identity private key.
inline constexpr std::string_view kPinsKeyLabel = "tarvex-pins-key";
static_assert(kPinsKeyLabel.size() == 15);

// Punch tag key: SHA-256 over this label and the static-static agreement.
inline constexpr std::string_view kPunchTagLabel = "tarvex-punch-tag";
static_assert(kPunchTagLabel.size() == 16);

// Key blob: the PBKDF-style HMAC chain over the machine id starts from this.
inline constexpr std::string_view kKeyBlobSaltLabel = "tarvex-activation-keyblob";
static_assert(kKeyBlobSaltLabel.size() == 25);

// The ground station's update host: the manifest is fetched from
// https://<host>/store/velto.json unless TARVEX_UPDATE_URL names another.
inline constexpr std::string_view kUpdateHost = "update.tarvex.invalid";
static_assert(!kUpdateHost.empty());

// Raw Ed25519 public key (RFC 8032) that every update archive must be
// signed with (scripts/sign-update.sh). Its private key is kept by the
// release operator, off this repository; a deployment that generates its
// own pair puts the public half here.
inline constexpr std::uint8_t kUpdateSigningKey[] = {
    0x87, 0xa7, 0xf3, 0x51, 0x0a, 0xdf, 0x69, 0x34, 0x5f, 0x86, 0x4f, 0x94, 0xeb, 0x84, 0x1b, 0xaa,
    0xec, 0x17, 0x0e, 0x22, 0xdf, 0x44, 0xc8, 0x57, 0x31, 0xb7, 0xdb, 0x4a, 0x78, 0xa1, 0xe7, 0xd3,
};
static_assert(sizeof(kUpdateSigningKey) == 32);

}  // namespace orvix::deploy
