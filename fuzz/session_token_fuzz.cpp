// Member session token verification: any text, with a real key behind it (the seeds are tokens signed with
// make_seeds.py's key), never crashes, and what it accepts is a well-formed identity.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "domain/tokens.hpp"

namespace {
const bm::Json& config() {
    static const bm::Json c = bm::Json::parse(R"({
      "id": "3f1c2a8e-4b5d-4e6f-8a7b-9c0d1e2f3a4b",
      "issuer": "http://127.0.0.1:8787",
      "publicJwk": {"kty": "EC", "crv": "P-256", "alg": "ES256", "use": "sig",
                    "x": "EvHUWxQGZ1dhWaeNwi_d3NExIP_hKad89SyT6ot8IL8",
                    "y": "kbc63_ps2IJ5XLASpiseb1ZAZoic2Oo2YnzC3UPS6Gw"}})");
    return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 2025-06-01: inside the seeds' validity window.
    static bm::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1748736000)));
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    auto identity = bm::verify_session_token(config(), token, clock);
    if (identity) {
        const auto& id = identity->profile.at("id");
        if (!id.is_string() || !id.get<std::string>().starts_with("bm_") || identity->expires == 0) std::abort();
    }
    return 0;
}
