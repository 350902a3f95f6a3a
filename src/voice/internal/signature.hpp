#pragma once
// Decoding of a voice signal's "signature": strict standard Base64 whose fault descriptions reach the client,
// so their wording is part of the protocol.
#include "common/encoding.hpp"
#include "common/failure.hpp"

namespace bm::voice_internal {

// Standard alphabet, "=" padding required and canonical, zero trailing bits. Failures: "Invalid symbol {byte},
// offset {offset}.", "Invalid input length: {length}", "Invalid last symbol {byte}, offset {offset}.",
// "Invalid padding" (offsets from 0, bytes in decimal).
Result<Bytes> decode_signature(std::string_view text);

}  // namespace bm::voice_internal
