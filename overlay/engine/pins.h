// The engine's pin files over bytes: the key they are sealed under, the
// sealed framing (magic, version 1, a 12-byte nonce, AES-256-GCM with the
// five header bytes as additional data) and the records inside, for
// peers.known, coordinator.known and the older text file peer_pins.txt.
// The engine reads and writes its files with these alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "overlay/protocol/bytes.h"
#include "overlay/protocol/x25519.h"

namespace orvix {

using PinKey = std::array<std::uint8_t, 32>;
// Peer device id to its pinned static key.
using PeerPinMap = std::unordered_map<std::uint64_t, PinKey>;
// Coordinator address text to its pinned static key, ordered byte-wise.
using CoordinatorPinMap = std::map<std::string, Bytes>;

// The files' key: SHA-256 of the deployment's pins label and the identity's
// private key. False for an identity that is not valid.
bool pinsKeyFromIdentity(const X25519Key& identity, PinKey& key);

// Opens a whole peers.known or coordinator.known content into its
// plaintext; false when it is too short, carries another magic or version,
// or does not authenticate under key.
bool openPeerPinsFile(const PinKey& key, const Bytes& file, Bytes& plain);
bool openCoordinatorPinsFile(const PinKey& key, const Bytes& file, Bytes& plain);
// Seals a plaintext into a whole file under a fresh nonce; empty when the
// random source or the sealing fails.
Bytes sealPeerPinsFile(const PinKey& key, const Bytes& plain);
Bytes sealCoordinatorPinsFile(const PinKey& key, const Bytes& plain);

// Adds the entries of a peers.known plaintext (a count, then that many
// id and key entries; a later duplicate wins). False, adding nothing, when
// the count is 0 or the plaintext holds fewer entries than it announces.
bool parsePeerPins(const Bytes& plain, PeerPinMap& pins);
// The peers.known plaintext of the pins, in ascending id order.
Bytes marshalPeerPins(const PeerPinMap& pins);

// The entries of a coordinator.known plaintext; a truncated entry ends the
// reading and the entries before it stay.
CoordinatorPinMap parseCoordinatorPins(const Bytes& plain);
// The coordinator.known plaintext of the pins.
Bytes marshalCoordinatorPins(const CoordinatorPinMap& pins);

// Adds the readable lines of a peer_pins.txt text: a hexadecimal id that
// fits 64 bits, then a key of exactly 64 hexadecimal digits; further fields
// are ignored, other lines skipped.
void parseLegacyPeerPins(std::string_view text, PeerPinMap& pins);

}  // namespace orvix
