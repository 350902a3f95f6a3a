#pragma once
// The pure steps of release staging, apart from the network and the disk so tests can reach each refusal.
#include <cstdint>
#include <string_view>

#include "common/encoding.hpp"
#include "common/failure.hpp"
#include "update/release_manifest.hpp"

namespace bm {

// Whether 32 bytes encode a point of the Ed25519 curve (any order; the sign bit is not looked at).
bool ed25519_key_decodes(const Bytes& key);

// The signature's length, the key's length, the key's decoding, then strict Ed25519 verification of
// `payload`, in that order; the first fault is the failure.
Status verify_release_signature(const Bytes& payload, const Bytes& signature, const Bytes& key);

// The value checks on a verified manifest, in their fixed order, against the installed release's target and
// sequence and the current time in Unix seconds.
Status check_manifest(const Manifest& manifest, std::string_view target, std::uint64_t minimum_sequence,
                      std::int64_t now);

}  // namespace bm
