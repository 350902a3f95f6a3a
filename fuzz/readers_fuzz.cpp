// The strict readers: whatever they accept, written out again, is exactly what they read (Base64 and UUIDs
// are canonical; hex in either case comes back in lower case); JSON survives a write and a read unchanged, and the
// skim accepts exactly what the full reader accepts, keeping what the full value holds under its keys.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_skim.hpp"
#include "common/random.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using bm::Base64Alphabet;
    using bm::Base64Padding;
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe})
        for (auto padding : {Base64Padding::padded, Base64Padding::unpadded})
            if (auto bytes = bm::base64_decode(text, alphabet, padding))
                check(bm::base64_encode(*bytes, alphabet, padding) == text);
    if (auto bytes = bm::hex_decode(text)) {
        std::string lower(text);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        check(bm::hex_encode(*bytes) == lower);
    }
    if (auto uuid = bm::parse_hyphenated_uuid(text)) {
        check(uuid->size() == 16);
        check(static_cast<bool>(bm::uuid_field(bm::Json{{"id", std::string(text)}}, "id")));
    }
    constexpr std::string_view kKeys[] = {"requestId", "type"};
    const auto skimmed = bm::skim_json(text, kKeys);
    const auto full = bm::parse_json(text);
    check(skimmed.ok() == full.ok());
    if (full && skimmed) {
        bm::Json kept = full->is_object() ? bm::Json::object() : bm::Json();
        for (std::string_view key : kKeys)
            if (const bm::Json* v = bm::find_field(*full, key)) kept[std::string(key)] = v->is_string() ? *v : bm::Json();
        check(bm::json_equal(*skimmed, kept));
    }
    if (const auto& json = full) {
        const std::string once = bm::dump_compact(*json);
        auto again = bm::parse_json(once);
        check(static_cast<bool>(again) && bm::json_equal(*json, *again) && bm::dump_compact(*again) == once);
    }
    return 0;
}
