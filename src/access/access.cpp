/*
 * Hashes new server passwords into Argon2id PHC text, checks submitted passwords against stored
 * PHC text, and answers the community access gate. A check runs in two steps. parse_phc splits the
 * stored text into algorithm, version, parameter, salt and hash fields and refuses malformed
 * shapes. verify_against then turns those fields into libargon2 settings and recomputes the hash.
 * run_password_job dispatches to either path and wipes the submitted password on every return.
 * AccessGate reads the owner, the password hash and the approved map once, so admits can be asked
 * of many members.
 */
#include "access/access.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "common/encoding.hpp"

namespace bm {
namespace {

// Hashing parameters of every new server password.
constexpr std::uint32_t kMemoryKib = 19456;
// hash_server_password writes m=19456,t=2,p=1 literally into its text, and verify_against falls
// back on these values when a stored text leaves m, t or p out; a change here must keep both in
// step.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Defaults for a stored text that leaves a setting out.
constexpr std::uint32_t kDefaultVersion = ARGON2_VERSION_13;  // 19

// Upper bounds on the pieces of a stored text, enforced before any Argon2 work: parse_phc refuses
// oversized names, values and hashes as unparsable, verify_against treats oversized key ids, data
// and lane counts as a mismatch.
constexpr std::size_t kMaxAlgorithmChars = 32;
constexpr std::size_t kMaxParamNameChars = 32;
constexpr std::size_t kMaxB64FieldChars = 128;
// A decoded stored hash must hold 10 to 64 bytes; verify_against computes exactly that many bytes,
// so the stored hash's length sets the Argon2 output length.
constexpr std::size_t kMinStoredHashBytes = 10;
constexpr std::size_t kMaxStoredHashBytes = 64;
constexpr std::size_t kMinSaltBytes = 8;      // Argon2's own minimum
constexpr std::size_t kMaxKeyIdBytes = 8;
constexpr std::size_t kMaxAssociatedBytes = 32;
constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

const char* const kHashingFailed = "Password hashing failed";
const char* const kInvalidConfiguration = "Invalid password configuration";

// PHC "B64": the standard alphabet without padding.
std::string b64(std::string_view data) {
    return base64_encode(data, Base64Alphabet::standard, Base64Padding::unpadded);
}
// Decoding is strict: any '=', a non-canonical last symbol or a byte outside the standard alphabet
// yields nothing.
std::optional<Bytes> unb64(std::string_view text) {
    auto decoded = base64_decode(text, Base64Alphabet::standard, Base64Padding::unpadded);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

bool is_lower_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// The standard Base64 alphabet plus '.' and '-'; '=', ',' and '$' are excluded, so no value or
// salt can contain a separator.
bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-';
}
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// A PHC string: $id[$v=version][$name=value,...][$salt[$hash]].
struct PhcText {
    // Views into the stored text, which must outlive the struct; only the hash is decoded here,
    // the salt is decoded later by verify_against.
    std::string_view algorithm;
    std::optional<std::string_view> version;
    std::vector<std::pair<std::string_view, std::string_view>> params;
    std::optional<std::string_view> salt;
    std::optional<Bytes> hash;
};

// Always returns at least one piece; adjacent or trailing separators give empty pieces, so "a$$b"
// splits into "a", "" and "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// Accepts only plain decimal digits that fit in 32 bits, with no sign and no leading zero: "19"
// passes, while "019", "+19", "" and "4294967296" do not.
std::optional<std::uint32_t> decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// After the leading '$' come at most five non-empty fields, in order: the algorithm, an optional
// "v=" field, an optional parameter list, an optional salt and an optional hash. For
// "$argon2id$v=19$m=19456,t=2,p=1$S$H" these are argon2id, v=19, the three parameters, S and H. A
// field left over, such as a second parameter list, leaves i short of the field count and the text
// is refused.
std::optional<PhcText> parse_phc(std::string_view text) {
    if (text.empty() || text[0] != '$') return std::nullopt;
    const std::vector<std::string_view> fields = split(text.substr(1), '$');
    if (fields.size() > 5) return std::nullopt;
    for (std::string_view f : fields) {
        // An empty field, as in "$$" or a trailing '$', is never valid.
        if (f.empty()) return std::nullopt;
    }
    PhcText phc;
    std::size_t i = 0;
    phc.algorithm = fields[i++];
    if (phc.algorithm.size() > kMaxAlgorithmChars || !all_of(phc.algorithm, is_lower_ident_char)) return std::nullopt;

    if (i < fields.size() && fields[i].starts_with("v=")) {
        const std::string_view v = fields[i++].substr(2);
        if (!decimal(v)) return std::nullopt;
        phc.version = v;
    }
    // A field counts as the parameter list only if it holds '='; otherwise it is read as the salt.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (std::string_view pair : split(fields[i++], ',')) {
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return std::nullopt;
            const std::string_view name = pair.substr(0, eq);
            const std::string_view value = pair.substr(eq + 1);
            if (name.empty() || name.size() > kMaxParamNameChars || !all_of(name, is_lower_ident_char)) {
                return std::nullopt;
            }
            if (value.empty() || value.size() > kMaxB64FieldChars || !all_of(value, is_value_char)) return std::nullopt;
            // A name given twice, such as "m=1,m=2", is refused rather than letting the later
            // value win.
            for (const auto& [seen, unused] : phc.params) {
                if (seen == name) return std::nullopt;
            }
            phc.params.emplace_back(name, value);
        }
    }
    if (i < fields.size()) {
        const std::string_view salt = fields[i++];
        if (salt.size() > kMaxB64FieldChars || !all_of(salt, is_value_char)) return std::nullopt;
        phc.salt = salt;
    }
    // The hash is decoded during parsing, so an undecodable or wrongly sized hash makes the whole
    // text unparsable, while a bad salt only fails the later check as a mismatch.
    if (i < fields.size()) {
        auto hash = unb64(fields[i++]);
        if (!hash || hash->size() < kMinStoredHashBytes || hash->size() > kMaxStoredHashBytes) return std::nullopt;
        phc.hash = std::move(*hash);
    }
    if (i != fields.size()) return std::nullopt;
    return phc;
}

// Recomputes the stored hash with the settings the stored text names. Any setting it cannot use makes the
// password simply not match.
bool verify_against(const PhcText& phc, std::string_view password) {
    // Only the three Argon2 variants are known; any other algorithm name parses but never matches.
    argon2_type type;
    if (phc.algorithm == "argon2d") type = Argon2_d;
    else if (phc.algorithm == "argon2i") type = Argon2_i;
    else if (phc.algorithm == "argon2id") type = Argon2_id;
    else return false;

    // A text without "v=" is read as version 19; only the values of ARGON2_VERSION_10 and
    // ARGON2_VERSION_13 are accepted.
    std::uint32_t version = kDefaultVersion;
    if (phc.version) {
        const auto v = decimal(*phc.version);
        if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return false;
        version = *v;
    }

    // Parameters start from the values new hashes use, and each m, t or p given overrides one of
    // them; an unknown parameter name makes the password not match.
    std::uint32_t m = kMemoryKib, t = kPasses, p = kLanes;
    std::optional<Bytes> associated;
    for (const auto& [name, value] : phc.params) {
        if (name == "m" || name == "t" || name == "p") {
            const auto v = decimal(value);
            if (!v) return false;
            (name == "m" ? m : name == "t" ? t : p) = *v;
        } else if (name == "keyid") {
            // Names a secret key that this server never uses; readable or not, it does not enter the hash.
            const auto id = unb64(value);
            if (!id || id->size() > kMaxKeyIdBytes) return false;
        } else if (name == "data") {
            associated = unb64(value);
            if (!associated || associated->size() > kMaxAssociatedBytes) return false;
        } else {
            return false;
        }
    }
    // Requires at least one pass, 1 to 0xFFFFFF lanes and at least 8 KiB of memory per lane. So
    // m=16 allows p up to 2, and m=15 with p=2 fails.
    if (t < 1 || p < 1 || p > kMaxLanes || m < 8 || std::uint64_t{m} < 8 * std::uint64_t{p}) return false;

    // A text with no salt or no hash parses but can never match.
    if (!phc.salt || !phc.hash) return false;
    const auto salt = unb64(*phc.salt);
    if (!salt || salt->size() < kMinSaltBytes) return false;
    const Bytes& expected = *phc.hash;

    // The output buffer takes the stored hash's length, so a 10-byte stored hash is compared
    // against a 10-byte Argon2 result.
    Bytes computed(expected.size());
    argon2_context ctx{};
    ctx.out = computed.data();
    ctx.outlen = static_cast<std::uint32_t>(computed.size());
    // libargon2 only reads the password (no clear-password flag is set).
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt->data());
    ctx.saltlen = static_cast<std::uint32_t>(salt->size());
    // Associated data enters the hash only when a "data" parameter gave some bytes.
    if (associated && !associated->empty()) {
        ctx.ad = associated->data();
        ctx.adlen = static_cast<std::uint32_t>(associated->size());
    }
    ctx.t_cost = t;
    ctx.m_cost = m;
    ctx.lanes = p;
    ctx.threads = 1;
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, type);
    // CRYPTO_memcmp takes the same time wherever the bytes differ; a libargon2 error counts as a
    // mismatch, not as a failure.
    const bool equal = rc == ARGON2_OK && CRYPTO_memcmp(computed.data(), expected.data(), expected.size()) == 0;
    // The computed hash is wiped whether or not it matched.
    OPENSSL_cleanse(computed.data(), computed.size());
    return equal;
}

}  // namespace

// Builds a one-off gate; MemberViews keeps a single AccessGate when many members of one document
// are asked.
bool has_community_access(const Json& document, std::string_view member_id) {
    return AccessGate(document).admits(member_id);
}

AccessGate::AccessGate(const Json& document) : owner_(str_field(document, "ownerId")) {
    const Json* access = find_field(document, "access");
    const Json* hash = access != nullptr ? find_field(*access, "passwordHash") : nullptr;
    // Open unless "access.passwordHash" is a non-empty string: no access field, no hash, a
    // non-string hash or "" all leave the community open.
    open_ = hash == nullptr || !hash->is_string() || hash->get_ref<const std::string&>().empty();
    if (!open_) {
        const Json* approved = find_field(*access, "approved");
        // The approved map is read only for a closed gate; a missing or non-object map admits
        // nobody but the owner.
        if (approved != nullptr && approved->is_object()) approved_ = approved;
    }
}

bool AccessGate::admits(std::string_view member_id) const {
    // An unclaimed community has no owner: its empty owner text must not admit the empty id.
    if (!owner_.empty() && owner_ == member_id) return true;
    if (open_) return true;
    if (approved_ == nullptr) return false;
    // Only a boolean true admits: an entry of false, "true" or 1 does not.
    const Json* entry = find_field(*approved_, member_id);
    return entry != nullptr && entry->is_boolean() && entry->get<bool>();
}

// A salt of any length other than 16 bytes fails. The 16-byte salt encodes to 22 unpadded symbols
// and the 32-byte output to 43, giving text that parse_phc accepts and verify_against checks with
// the same settings.
Result<std::string> hash_server_password(std::string_view password, std::string_view salt16) {
    if (salt16.size() != kSaltBytes) return Failure(kHashingFailed);
    unsigned char out[kHashBytes];
    const int rc = argon2id_hash_raw(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt16.data(),
                                     salt16.size(), out, sizeof out);
    if (rc != ARGON2_OK) return Failure(kHashingFailed);
    std::string text = "$argon2id$v=19$m=19456,t=2,p=1$" + b64(salt16) + "$" +
                       b64(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
    // The raw hash is wiped once encoded; the returned text still carries it.
    OPENSSL_cleanse(out, sizeof out);
    return text;
}

Result<PasswordJobResult> run_password_job(PasswordJob job) {
    // Wipe's destructor clears the password on every return path below, including failures and the
    // early return for an empty password.
    struct Wipe {
        std::string& secret;
        ~Wipe() { OPENSSL_cleanse(secret.data(), secret.size()); }
    } wipe{job.password};

    if (job.mode == PasswordJobMode::hash) {
        // An empty password in hash mode clears the password: the result is empty PHC text, which
        // AccessGate reads as an open community.
        if (job.password.empty()) return PasswordJobResult::hashed("");
        unsigned char salt[kSaltBytes];
        // A random source that cannot deliver gives no hash at all, never a weak salt.
        if (RAND_bytes(salt, sizeof salt) != 1) return Failure(kHashingFailed);
        auto text = hash_server_password(job.password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
        if (!text) return text.error();
        return PasswordJobResult::hashed(std::move(*text));
    }

    // An empty or unparsable stored text is reported as a failure, while a parseable text whose
    // settings cannot be used is a plain mismatch.
    if (job.stored_hash.empty()) return Failure(kInvalidConfiguration);
    const std::optional<PhcText> phc = parse_phc(job.stored_hash);
    if (!phc) return Failure(kInvalidConfiguration);
    return verify_against(*phc, job.password) ? PasswordJobResult::matched() : PasswordJobResult::mismatched();
}

}  // namespace bm
