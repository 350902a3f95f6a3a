#include <memory>
#include <string>

#include <openssl/bn.h>
#include <sodium.h>

#include "update/internal/release_steps.hpp"

namespace bm {

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() { return Bn(BN_new()); }

}  // namespace

// RFC 8032 decoding of A: x² = (y² − 1) / (d·y² + 1) must have a root mod p = 2^255 − 19. The denominator is
// never zero (d is not a square), so the quotient is a square exactly when the product u·v is.
bool ed25519_key_decodes(const Bytes& key) {
    if (key.size() != 32) return false;
    BnCtx ctx(BN_CTX_new());
    Bn p = bn_new(), d = bn_new(), y = bn_new(), y2 = bn_new(), u = bn_new(), v = bn_new(), t = bn_new(),
       tmp = bn_new(), one = bn_new();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !tmp || !one) return false;

    // p = 2^255 − 19
    if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_one(one.get())) return false;
    // d = −121665 / 121666 mod p
    if (!BN_set_word(tmp.get(), 121666) || !BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get())) return false;
    if (!BN_set_word(tmp.get(), 121665) || !BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get()) ||
        !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()))
        return false;

    unsigned char y_bytes[32];
    for (int i = 0; i < 32; ++i) y_bytes[i] = key[static_cast<std::size_t>(i)];
    y_bytes[31] &= 0x7F;  // bit 255 is the sign of x
    if (!BN_lebin2bn(y_bytes, 32, y.get())) return false;

    if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) ||
        !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()))
        return false;
    if (!BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
    if (BN_is_zero(t.get())) return true;
    int symbol = BN_kronecker(t.get(), p.get(), ctx.get());
    return symbol == 1;
}

Status verify_release_signature(const Bytes& payload, const Bytes& signature, const Bytes& key) {
    if (signature.size() != crypto_sign_BYTES)
        return Failure("Ed25519 signature must be 64 bytes, not " + std::to_string(signature.size()));
    if (key.size() != crypto_sign_PUBLICKEYBYTES) return Failure("Release key must be 32 bytes");
    if (!ed25519_key_decodes(key)) return Failure("Ed25519 public key is not a point of the curve");
    if (sodium_init() < 0) return Failure("Release signature invalid", {"Ed25519 verifier unavailable"});
    // libsodium's verification is the strict one: S below the group order, R and A not of small order, A
    // canonical.
    if (crypto_sign_verify_detached(signature.data(), payload.data(), payload.size(), key.data()) != 0)
        return Failure("Release signature invalid", {"Ed25519 signature verification failed"});
    return success();
}

}  // namespace bm
