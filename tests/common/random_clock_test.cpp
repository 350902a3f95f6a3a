/*
 * Tests the common random and clock helpers: random byte and version-4 UUID generation, UUID
 * parsing across its accepted text forms with the exact error text for bad input, RFC 3339 output
 * in UTC, a hand-driven clock, and saturating 64-bit arithmetic. The tests share no state. The
 * clock tests drive ManualClock so their expected strings are fixed, and only length checks touch
 * the real system clock.
 */
#include "common/clock.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace bm {
namespace {

TEST(RandomBytes, GivesTheLengthAskedAndVaries) {
    EXPECT_EQ(random_bytes(0).size(), 0u);
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // Two fresh 32-byte draws should differ; equal results would mean the source repeats.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(UuidV4, IsLowerCaseHyphenatedVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout; every other
            // character must be a lower-case hex digit.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-');
            } else {
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        // Index 14 opens the third group and holds the version nibble. Index 19 opens the fourth
        // group, whose top two bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(parse_uuid(id).ok());
        seen.insert(id);
    }
    // The set drops duplicates, so 50 entries means all 50 ids were distinct.
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(system_id_source().new_id().size(), 36u);
}

TEST(ParseUuid, AcceptsTheFourTextForms) {
    const Bytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                            0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
    const char* forms[] = {
        "67e5504410b1426f9247bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* f : forms) {
        auto r = parse_uuid(f);
        ASSERT_TRUE(r.ok()) << f << ": " << r.error().message;
        EXPECT_EQ(*r, expected) << f;
    }
    EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000").ok());  // no version check
}

TEST(ParseUuid, DescribesTheFault) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Offsets count from the start of the whole input, prefixes included. In the braced form, `{`
    // sits at 0, so the last UUID character is at 36; after the nine-character "urn:uuid:" it is
    // at 9 + 35 = 44. A multi-byte character is reported whole, at its first byte.
    const Case cases[] = {
        {"x7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `x` at 0"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 35"},
        {"67e5504410b1426f9247bb680e5fe0c81234", "invalid group count: expected 5, found 1"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8-1", "invalid length: found 37"},
        {"67e55044-10b1-426f-9247-bb680e5f-0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
        {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
        {"67e55044-10b1-426f-92477-bb680e5fe0c", "invalid group length in group 3: expected 4, found 5"},
        {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 31"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: found 35"},
        {"", "invalid length: found 0"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "invalid character: found `x` at 36"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c?", "invalid character: found `?` at 44"},
        {"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: found 45"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "invalid character: found `\xc3\xa9` at 34"},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(Rfc3339, WritesUtcWithTruncatedMilliseconds) {
    using namespace std::chrono;
    struct Case {
        std::int64_t micros;
        const char* expected;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1741064767089999, "2025-03-04T05:06:07.089Z"},  // 089.999 ms truncates to 089
        {951782400000000, "2000-02-29T00:00:00.000Z"},
        {-1000, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        system_clock::time_point t{microseconds(c.micros)};
        EXPECT_EQ(format_rfc3339(t), c.expected);
    }
    ManualClock clock;
    clock.set_unix_millis(1741064767089);
    EXPECT_EQ(now_rfc3339(clock), "2025-03-04T05:06:07.089Z");
    // The 24 characters are "YYYY-MM-DDTHH:MM:SS.mmmZ".
    EXPECT_EQ(now_rfc3339(system_clock()).size(), 24u);
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
    ManualClock clock;
    clock.set_unix_millis(5000);
    EXPECT_EQ(clock.unix_millis(), 5000u);
    EXPECT_EQ(clock.unix_seconds(), 5u);
    auto mono = clock.monotonic_now();
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(clock.unix_millis(), 6500u);
    // The monotonic reading moves by the same 1500 ms that advance() added to the wall time.
    EXPECT_EQ(clock.monotonic_now() - mono, std::chrono::milliseconds(1500));
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(-10)));
    EXPECT_EQ(clock.unix_millis(), 0u);  // before the epoch reads as 0
}

TEST(Saturating, StopsAtTheMaximum) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturating_add(1, 2), 3u);
    EXPECT_EQ(saturating_add(max, 1), max);
    EXPECT_EQ(saturating_add(max - 1, 1), max);
    EXPECT_EQ(saturating_mul(1000, 3), 3000u);
    // (max / 2) * 3 overflows 64 bits, so the result clamps to max.
    EXPECT_EQ(saturating_mul(max / 2, 3), max);
    // A zero factor gives 0 even against max.
    EXPECT_EQ(saturating_mul(0, max), 0u);
}

}  // namespace
}  // namespace bm
