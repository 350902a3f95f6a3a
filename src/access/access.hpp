#pragma once
// The community access gate (server password) and the password job that hashes a new server password or
// checks a submitted one against the stored Argon2 PHC text.
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/json.hpp"

namespace bm {

// May this member use the community at all? True for the owner (only when the community has an owner:
// an unclaimed community has none, and the empty id is nobody), for everybody when no password is set,
// and for members approved with the current password. Reads only; the caller holds the state lock.
bool has_community_access(const Json& document, std::string_view member_id);

// The same gate with the document's fields read once, for asking it of many members of an unchanged document.
class AccessGate {
public:
    explicit AccessGate(const Json& document);  // the document must outlive this and stay unchanged
    bool admits(std::string_view member_id) const;

private:
    std::string_view owner_;
    bool open_ = true;
    const Json* approved_ = nullptr;
};

enum class PasswordJobMode { hash, verify };

// Moved into the job; the caller keeps the permit of the pool it runs on and releases it after the job.
struct PasswordJob {
    PasswordJobMode mode = PasswordJobMode::verify;
    std::string password;     // UTF-8, used exactly as given
    std::string stored_hash;  // `verify` only: the stored PHC text ("" when none)
};

struct PasswordJobResult {
    enum class Kind { hashed, matched, mismatched };
    Kind kind = Kind::mismatched;
    std::string phc;  // `hashed` only: the new PHC text, "" when the password was empty (cleared)

    static PasswordJobResult hashed(std::string text) { return {Kind::hashed, std::move(text)}; }
    static PasswordJobResult matched() { return {Kind::matched, {}}; }
    static PasswordJobResult mismatched() { return {Kind::mismatched, {}}; }
};

// Blocking (about 0.1 s of Argon2id per call): run it on the blocking pool, never on an I/O thread and never
// while the state lock is held. Failures: "Password hashing failed" (hash), "Invalid password configuration"
// (verify with an empty or unparsable stored text).
Result<PasswordJobResult> run_password_job(PasswordJob job);

// The PHC text of Argon2id (v=19, m=19456, t=2, p=1) over `password` with the given 16-byte salt. Exposed
// for tests that need a fixed salt; the job draws a fresh one.
Result<std::string> hash_server_password(std::string_view password, std::string_view salt16);

}  // namespace bm
