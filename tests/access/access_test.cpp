/*
 * Tests two parts of the access module: the community access gate and the password job. The gate
 * decides from a community document and a member id whether that member may enter. The password
 * job either hashes a password into a PHC text or checks a password against a stored one. Gate
 * rows build a document with `community`, add an access record from `protected_by` when a password
 * is wanted, and compare `has_community_access` with the expected verdict. Password rows go
 * through `run_password_job`, and `outcome` turns each result into one comparable word. `raw_hash`
 * calls the Argon2 library directly to build stored texts with settings the job itself never
 * writes.
 */
#include "access/access.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"

namespace bm {
namespace {

// ---- Access gate -------------------------------------------------------------------------------------

Json community(Json owner, Json access) {
    // Builds a minimal community with a fixed id, the given owner and an empty members array. The
    // owner is a Json so rows can pass a string, null, a number or an empty string.
    Json doc{{"id", "c"}, {"ownerId", std::move(owner)}, {"members", Json::array()}};
    // A null access leaves the "access" key out entirely. That is what separates the "no access
    // record" and "unclaimed" rows from a record that is present but malformed.
    if (!access.is_null()) doc["access"] = std::move(access);
    return doc;
}
// Gives an access record that counts as protected: a non-empty string hash plus the given approved
// map. The gate rows show that any non-empty string counts as a password (even "x" or a single
// blank), so this hash is never verified here.
Json protected_by(Json approved) {
    return Json{{"passwordHash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA"},
                {"revision", 1},
                {"approved", std::move(approved)}};
}

// Access is denied only when the record holds a non-empty string hash and the member passes
// neither check. The first check is being the owner, meaning a non-empty string ownerId equal to
// the member. The second is being mapped to exactly boolean true in an approved object. Every
// other shape lets everyone in: no record, a non-object record, a hash that is missing, null,
// numeric or empty, or a document that is not an object. A null, numeric or empty owner never
// matches, not even the empty member id.
TEST(AccessGate, Rules) {
    struct Case {
        const char* what;
        Json document;
        const char* member;
        bool expected;
    };
    const Json approved_mia{{"bm_mia", true}};
    const Case cases[] = {
        {"no access record", community("bm_owner", nullptr), "bm_mia", true},
        {"access not an object", community("bm_owner", Json::array({1})), "bm_mia", true},
        {"hash missing", community("bm_owner", Json{{"approved", Json::object()}}), "bm_mia", true},
        {"hash null", community("bm_owner", Json{{"passwordHash", nullptr}}), "bm_mia", true},
        {"hash a number", community("bm_owner", Json{{"passwordHash", 5}}), "bm_mia", true},
        {"hash empty", community("bm_owner", Json{{"passwordHash", ""}}), "bm_mia", true},
        {"one blank is a password", community("bm_owner", Json{{"passwordHash", " "}}), "bm_mia", false},
        {"owner passes with empty approved", community("bm_owner", protected_by(Json::object())), "bm_owner", true},
        {"approved member", community("bm_owner", protected_by(approved_mia)), "bm_mia", true},
        {"other member", community("bm_owner", protected_by(approved_mia)), "bm_leo", false},
        {"approved false", community("bm_owner", protected_by(Json{{"bm_mia", false}})), "bm_mia", false},
        {"approved a number", community("bm_owner", protected_by(Json{{"bm_mia", 1}})), "bm_mia", false},
        {"approved a text", community("bm_owner", protected_by(Json{{"bm_mia", "true"}})), "bm_mia", false},
        {"approved null", community("bm_owner", protected_by(Json{{"bm_mia", nullptr}})), "bm_mia", false},
        {"approved an array", community("bm_owner", protected_by(Json::array({"bm_mia"}))), "bm_mia", false},
        {"approved missing", community("bm_owner", Json{{"passwordHash", "x"}}), "bm_mia", false},
        {"unclaimed, no password: everybody", community(nullptr, nullptr), "bm_mia", true},
        {"unclaimed: the empty id is not the owner", community(nullptr, protected_by(Json::object())), "", false},
        {"owner text of another kind", community(5, protected_by(Json::object())), "", false},
        {"empty owner text owns nothing", community("", protected_by(Json::object())), "", false},
        {"not an object at all", Json::array(), "bm_mia", true},
    };
    // Streaming `c.what` makes a failing row name itself in the test output.
    for (const Case& c : cases) EXPECT_EQ(has_community_access(c.document, c.member), c.expected) << c.what;
}

// ---- Password job --------------------------------------------------------------------------------------

Result<PasswordJobResult> verify(std::string password, std::string stored) {
    // In verify mode a matched or mismatched kind is a verdict. A failure means the stored text
    // could not be read as a PHC string at all.
    return run_password_job(PasswordJob{PasswordJobMode::verify, std::move(password), std::move(stored)});
}

// Reduces a result to one word, either the kind's name or "failure: " plus the error message. This
// lets the tables list verdicts and parse failures in one column.
std::string outcome(const Result<PasswordJobResult>& r) {
    if (!r) return "failure: " + r.error().message;
    switch (r->kind) {
        case PasswordJobResult::Kind::hashed: return "hashed";
        case PasswordJobResult::Kind::matched: return "matched";
        case PasswordJobResult::Kind::mismatched: return "mismatched";
    }
    // Reached only if kind holds a value outside the three enumerators, since the switch returns
    // for each named one.
    return "?";
}

// Uses the standard alphabet without padding, the B64 form PHC strings use for salt and hash.
// There are two overloads so rows can encode raw Argon2 output or literal text.
std::string b64(const Bytes& bytes) {
    return base64_encode(bytes, Base64Alphabet::standard, Base64Padding::unpadded);
}
std::string b64(std::string_view text) {
    return base64_encode(text, Base64Alphabet::standard, Base64Padding::unpadded);
}

// Raw Argon2 output with cheap settings, to build stored texts of other shapes.
Bytes raw_hash(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
               std::string_view password, std::string_view salt, std::size_t out_len, std::string_view ad = {}) {
    Bytes out(out_len);
    // Value-initialised so every field not set below (secret, allocator callbacks, flags) is zero.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out_len);
    // The context holds non-const pointers, so the read-only views must be cast to fill it.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    // Associated data is set only when given. The default empty view leaves ad null with length
    // zero, which matches a PHC text without a data= parameter.
    if (!ad.empty()) {
        ctx.ad = reinterpret_cast<std::uint8_t*>(const_cast<char*>(ad.data()));
        ctx.adlen = static_cast<std::uint32_t>(ad.size());
    }
    ctx.t_cost = t;
    ctx.m_cost = m;
    ctx.lanes = p;
    // Runs one thread whatever the lane count. The p lanes are still computed, so the output
    // depends on p and not on threads.
    ctx.threads = 1;
    ctx.version = version;
    // EXPECT rather than ASSERT because this helper returns a value. If Argon2 fails, the test
    // records the error and the zero-filled buffer is returned.
    EXPECT_EQ(argon2_ctx(&ctx, type), ARGON2_OK);
    return out;
}

// Hashing the same password twice must give two different texts with the server's fixed settings,
// and each must verify only the password exactly as given.
TEST(PasswordJob, HashThenCheck) {
    // The non-ASCII character checks that the password's UTF-8 bytes go in unchanged.
    const std::string password = "correct horse ✓ battery";
    auto first = run_password_job(PasswordJob{PasswordJobMode::hash, password, ""});
    auto second = run_password_job(PasswordJob{PasswordJobMode::hash, password, ""});
    ASSERT_EQ(outcome(first), "hashed");
    ASSERT_EQ(outcome(second), "hashed");
    // The server's settings: argon2id, version 19, m=19456 KiB of memory, t=2 passes, p=1 lane.
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    for (const std::string& text : {first->phc, second->phc}) {
        // 97 = 31 prefix characters + 22 B64 characters for a 16-byte salt + one "$" + 43 B64
        // characters for a 32-byte hash.
        EXPECT_EQ(text.size(), 97u) << text;
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    }
    EXPECT_NE(first->phc, second->phc) << "a fresh salt for every hash";

    // Each text carries its own salt and settings, so either one verifies on its own.
    EXPECT_EQ(outcome(verify(password, first->phc)), "matched");
    EXPECT_EQ(outcome(verify(password, second->phc)), "matched");
    EXPECT_EQ(outcome(verify("correct horse ✓ battery ", first->phc)), "mismatched") << "no trimming";
}

// Fixing the salt makes the hash deterministic. The server's text can then be compared byte for
// byte with what argon2id_hash_encoded writes for the same settings and a 32-byte output.
TEST(PasswordJob, HashFormatMatchesTheLibrarysOwnEncoding) {
    const std::string salt = "0123456789abcdef";
    auto ours = hash_server_password("hunter2", salt);
    ASSERT_TRUE(ours);
    // argon2_encodedlen gives the buffer size for a 16-byte salt and 32-byte hash, and that size
    // counts a terminating NUL.
    std::string theirs(argon2_encodedlen(2, 19456, 1, 16, 32, Argon2_id), '\0');
    ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, "hunter2", 7, salt.data(), salt.size(), 32, theirs.data(),
                                    theirs.size()),
              ARGON2_OK);
    // Cuts at the first NUL the library wrote, leaving exactly the encoded text.
    theirs.resize(theirs.find('\0'));
    EXPECT_EQ(*ours, theirs);
}

// An empty password still reports hashed but yields an empty PHC text, which the gate treats as no
// password (see the "hash empty" row).
TEST(PasswordJob, ClearingNeedsNoHash) {
    auto r = run_password_job(PasswordJob{PasswordJobMode::hash, "", ""});
    ASSERT_EQ(outcome(r), "hashed");
    EXPECT_EQ(r->phc, "");
}

// Stored texts made with other settings follow the settings they name; cheap parameters keep this fast.
TEST(PasswordJob, StoredTextRules) {
    const std::string pw = "open sesame";
    const std::string salt = "saltsaltsalt";  // 12 bytes
    const std::string s64 = b64(salt);
    // Returns the B64 raw hash of the shared password and salt under the given settings. Output
    // length defaults to 32 bytes and associated data to none.
    auto h = [&](argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m, std::uint32_t p,
                 std::size_t len = 32, std::string_view ad = {}) {
        return b64(raw_hash(type, version, t, m, p, pw, salt, len, ad));
    };
    // 0x13 and 0x10 are the library's codes for versions 19 and 16.
    const std::string id19 = h(Argon2_id, 0x13, 1, 16, 1);
    // Used only to show that a text without v= is run as version 19: the same settings at version
    // 16 give a different hash, so that row mismatches.
    const std::string id16 = h(Argon2_id, 0x10, 1, 16, 1);

    struct Case {
        const char* what;
        std::string stored;
        std::string password;
        const char* expected;
    };
    // Some rows pin numeric rules. "m below 8 times p" uses m=15 with p=2, under 8·2 = 16. The
    // short salt has 5 bytes against the 8 required. The short hash has 9 bytes against the 10
    // required. The "defaults" row shows that absent m, t and p mean 19456, 2 and 1.
    const Case cases[] = {
        {"argon2id, other m and t", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19, pw, "matched"},
        {"wrong password", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19, "open sesame!", "mismatched"},
        {"argon2i version 16", "$argon2i$v=16$m=32,t=2,p=2$" + s64 + "$" + h(Argon2_i, 0x10, 2, 32, 2), pw,
         "matched"},
        {"argon2d", "$argon2d$v=19$m=16,t=1,p=1$" + s64 + "$" + h(Argon2_d, 0x13, 1, 16, 1), pw, "matched"},
        {"missing version means 19", "$argon2id$m=16,t=1,p=1$" + s64 + "$" + id19, pw, "matched"},
        {"missing version is not 16", "$argon2id$m=16,t=1,p=1$" + s64 + "$" + id16, pw, "mismatched"},
        {"short output length", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + h(Argon2_id, 0x13, 1, 16, 1, 12), pw,
         "matched"},
        {"associated data", "$argon2id$v=19$m=16,t=1,p=1,data=" + b64(std::string_view("ctx")) + "$" + s64 + "$" +
                                h(Argon2_id, 0x13, 1, 16, 1, 32, "ctx"),
         pw, "matched"},
        {"key id does not enter the hash", "$argon2id$v=19$m=16,t=1,p=1,keyid=" + b64(std::string_view("k1")) + "$" +
                                               s64 + "$" + id19,
         pw, "matched"},
        {"defaults for absent m, t, p", "$argon2id$v=19$" + s64 + "$" + h(Argon2_id, 0x13, 2, 19456, 1), pw,
         "matched"},
        // Settings that cannot be used: a plain mismatch.
        {"unknown algorithm", "$scrypt$v=19$m=16,t=1,p=1$" + s64 + "$" + id19, pw, "mismatched"},
        {"unknown parameter", "$argon2id$v=19$m=16,t=1,p=1,x=1$" + s64 + "$" + id19, pw, "mismatched"},
        {"unsupported version", "$argon2id$v=18$m=16,t=1,p=1$" + s64 + "$" + id19, pw, "mismatched"},
        {"m below 8 times p", "$argon2id$v=19$m=15,t=1,p=2$" + s64 + "$" + id19, pw, "mismatched"},
        {"t zero", "$argon2id$v=19$m=16,t=0,p=1$" + s64 + "$" + id19, pw, "mismatched"},
        {"p zero", "$argon2id$v=19$m=16,t=1,p=0$" + s64 + "$" + id19, pw, "mismatched"},
        {"m not a number", "$argon2id$v=19$m=lots,t=1,p=1$" + s64 + "$" + id19, pw, "mismatched"},
        {"salt shorter than 8 bytes", "$argon2id$v=19$m=16,t=1,p=1$" + b64(std::string_view("short")) + "$" + id19, pw,
         "mismatched"},
        {"no salt and no hash", "$argon2id$v=19$m=19456,t=2,p=1", pw, "mismatched"},
        {"salt but no hash", "$argon2id$v=19$m=19456,t=2,p=1$" + s64, pw, "mismatched"},
        // Texts that are not PHC strings.
        {"empty", "", pw, "failure: Invalid password configuration"},
        {"no leading $", "argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19, pw,
         "failure: Invalid password configuration"},
        {"hash under 10 bytes", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + b64(std::string_view("123456789")), pw,
         "failure: Invalid password configuration"},
        {"hash not B64", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19 + "=", pw,
         "failure: Invalid password configuration"},
        {"empty field", "$argon2id$$m=16,t=1,p=1$" + s64 + "$" + id19, pw, "failure: Invalid password configuration"},
        {"too many fields", "$argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19 + "$" + id19, pw,
         "failure: Invalid password configuration"},
        {"upper-case algorithm", "$Argon2id$v=19$m=16,t=1,p=1$" + s64 + "$" + id19, pw,
         "failure: Invalid password configuration"},
        {"version not decimal", "$argon2id$v=x$m=16,t=1,p=1$" + s64 + "$" + id19, pw,
         "failure: Invalid password configuration"},
        {"repeated parameter", "$argon2id$v=19$m=16,m=16,t=1,p=1$" + s64 + "$" + id19, pw,
         "failure: Invalid password configuration"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(verify(c.password, c.stored)), c.expected) << c.what;
}

}  // namespace
}  // namespace bm
