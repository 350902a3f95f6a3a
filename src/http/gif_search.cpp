// GIF search through the server: it holds the provider key, bounds how often the community searches and passes
// back only media addresses on the provider's media hosts.
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "common/encoding.hpp"
#include "domain/document.hpp"
#include "http/api.hpp"
#include "http/internal/routes.hpp"
#include "ice/settings.hpp"
#include "update/await_body.hpp"

namespace bm {

namespace {

// Together with the next constant: at most 120 searches in any 60-second window, counted in one
// window held in the shared state rather than per member.
constexpr std::uint64_t kBudgetWindowSeconds = 60;
constexpr std::uint32_t kBudgetSearches = 120;
constexpr std::size_t kMaxQueryChars = 100;
// The provider is asked for 24 results, and a reply holding more is refused rather than cut short.
constexpr std::size_t kMaxItems = 24;
constexpr std::size_t kMaxReplyBytes = 2'000'000;
constexpr std::size_t kMaxMediaUrlBytes = 2048;
// The outbound request gives up after 8 seconds, so a slow provider cannot hold the route open.
constexpr std::chrono::milliseconds kProviderTimeout{8000};

const char* const kInvalidMediaUrl = "Invalid GIF media URL";

// One form-urlencoded name or value: "+" is a space, valid percent escapes are decoded, anything else stays.
std::string form_decode(std::string_view text) {
    // For example "a%2Bb+c" becomes "a+b c", while "%zz" and a trailing "%4" are copied as they
    // stand.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Decoded bytes that are not UTF-8 become U+FFFD, one per broken sequence, as a browser's form decoder does.
// Stops after `max_chars` characters.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < bytes.size() && chars < max_chars) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        // The length comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3, and 0xF0 gives 4. A
        // continuation byte, or anything from 0xF8 up, gives 0 and is therefore invalid.
        std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= bytes.size();
        // The mask keeps only the lead byte's payload bits: for C3 A9, cp starts at 0x03 and
        // becomes (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // No overlong forms, no surrogates, nothing above U+10FFFF.
        if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            valid = false;
        if (valid) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // A failing position skips one byte only, so each leftover byte is tried again as a
            // lead; a lone E2 82 at the end gives two replacement characters.
            ++i;
        }
        // Every replacement character counts toward max_chars exactly as a valid character does.
        ++chars;
    }
    return out;
}

// Letters, digits and "*-._" are kept and a space becomes "+". Every other byte, each byte of a
// multibyte character included, becomes %XX in uppercase hex, so "a b&" turns into "a+b%26".
std::string form_encode(std::string_view text) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// "media" followed only by digits, then "." and the provider's domain, nothing else.
bool is_media_host(std::string host, std::string_view domain) {
    // ASCII is lowered before comparing, so "Media2.GIPHY.com" passes; "media.giphy.com" passes
    // with zero digits, and "media2.giphy.com.example" fails the length test.
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view rest = host;
    if (!rest.starts_with("media")) return false;
    rest.remove_prefix(5);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    return rest.size() == domain.size() + 1 && rest.front() == '.' && rest.substr(1) == domain;
}

Status check_media_url(const std::string& text, std::string_view domain) {
    if (text.size() > kMaxMediaUrlBytes) return Failure(kInvalidMediaUrl);
    // An empty text, as from an item lacking the rendition, fails here and ends the search.
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return Failure(url.error().message());
    if (url->scheme_id() != boost::urls::scheme::https) return Failure(kInvalidMediaUrl);
    if (!url->encoded_user().empty() || !url->encoded_password().empty()) return Failure(kInvalidMediaUrl);
    // Only a registered name is accepted as host, so literal IPv4 or IPv6 addresses are refused
    // before the host test.
    if (url->host_type() != boost::urls::host_type::name) return Failure(kInvalidMediaUrl);
    if (!is_media_host(url->host(), domain)) return Failure(kInvalidMediaUrl);
    return success();
}

// Returns an empty string when "images", the rendition or its "url" is absent.
std::string image_url(const Json& item, std::string_view rendition) {
    const Json* images = find_field(item, "images");
    const Json* chosen = images ? find_field(*images, rendition) : nullptr;
    return std::string(chosen ? str_field(*chosen, "url") : std::string_view());
}

}  // namespace

GifProvider giphy_provider() { return GifProvider{"https://api.giphy.com", "giphy.com"}; }

// The search text: the first "q" pair of the query, form-decoded, at most 100 characters.
std::string gif_search_text(std::string_view query) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        // The name is decoded too, so "%71=cats" counts as q; the first such pair wins and later
        // ones are ignored.
        if (utf8_prefix(form_decode(part.substr(0, eq)), std::string::npos) != "q") continue;
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        return utf8_prefix(form_decode(value), kMaxQueryChars);
    }
    return {};
}

boost::asio::awaitable<Result<HttpResponse>> GifSearch::search(AppState app, std::string member_id,
                                                               std::string query) const {
    {
        // The lock is held only for this block, so the network request below runs without it; the
        // membership check and the budget count happen together under it.
        auto state = co_await app.state->lock();
        if (!is_member(state->store.document(), member_id)) co_return Failure("Membership required");
        // Refused searches count as well: a client hammering the route keeps the window closed.
        if (!count_in_window(state->gif_search_window, api_clock(app).unix_seconds(), kBudgetWindowSeconds,
                                kBudgetSearches))
            co_return Failure("GIF search budget exceeded");
    }

    // The key is looked up only after the budget was counted, so searches without a key still use
    // up the window.
    const std::optional<std::string> key = process_environment()("GIPHY_API_KEY");
    if (!key) co_return json_response(200, dump_compact(Json{{"configured", false}, {"items", Json::array()}}));

    // An empty or missing q asks for trending GIFs instead of a search.
    const std::string q = gif_search_text(query);
    OutboundRequest request;
    request.method = "GET";
    // The key travels in this address: it must never reach an error text or a log line.
    request.url = provider_.api_base + (q.empty() ? "/v1/gifs/trending" : "/v1/gifs/search") +
                  "?api_key=" + form_encode(*key) + "&limit=24&rating=pg&q=" + form_encode(q);
    request.timeout = kProviderTimeout;
    // The reply body is read up to the byte cap, and any failure of the download ends the search
    // with that error.
    auto download = await_limited_body(outbound_http(), std::move(request), kMaxReplyBytes);
    Result<std::string> body = co_await std::move(download);
    if (!body) co_return std::move(body).error();

    Result<Json> reply = parse_json(*body);
    if (!reply) co_return std::move(reply).error();
    const Json* data = find_field(*reply, "data");
    if (!data || !data->is_array() || data->size() > kMaxItems) co_return Failure("Invalid GIF response");

    Json items = Json::array();
    // A single item with a missing or foreign URL fails the whole search rather than being
    // skipped; id and title are passed on as they are, or as null when absent.
    for (const Json& item : *data) {
        std::string preview = image_url(item, "fixed_height");
        std::string full = image_url(item, "original");
        if (Status ok = check_media_url(preview, provider_.media_domain); !ok) co_return std::move(ok).error();
        if (Status ok = check_media_url(full, provider_.media_domain); !ok) co_return std::move(ok).error();
        items.push_back(Json{{"id", field_or_null(item, "id")},
                             {"preview", std::move(preview)},
                             {"title", field_or_null(item, "title")},
                             {"url", std::move(full)}});
    }
    co_return json_response(200, dump_compact(Json{{"configured", true}, {"items", std::move(items)}}));
}

}  // namespace bm
