#pragma once
// The voice bookkeeping inside ServerState: call participants by connection, relay grants by member and prepare
// windows by connection. Start-up only creates it; the call commands fill it in.
namespace bm {

struct VoiceRegistry {};

inline VoiceRegistry new_voice_registry() { return {}; }

}  // namespace bm
