/*
 * Tests the Base64 and hex codecs. Base64 takes an alphabet (standard or URL-safe) and a padding
 * mode. Its decoding is strict: only the canonical text the encoder would write for the same
 * choices is accepted. Errors give an offset or a rule but never echo input bytes. Hex encodes in
 * lower case and decodes either case.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// Copies decoded bytes into a string so they compare directly with the row's input text.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesAllAlphabetsAndPaddings) {
    struct Case {
        std::string data;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* expected;
    };
    const Case cases[] = {
        {"", Base64Alphabet::standard, Base64Padding::padded, ""},
        {"f", Base64Alphabet::standard, Base64Padding::padded, "Zg=="},
        {"fo", Base64Alphabet::standard, Base64Padding::padded, "Zm8="},
        {"foo", Base64Alphabet::standard, Base64Padding::padded, "Zm9v"},
        {"foob", Base64Alphabet::standard, Base64Padding::unpadded, "Zm9vYg"},
        {"\xfb\xff\xfe", Base64Alphabet::standard, Base64Padding::padded, "+//+"},
        {"\xfb\xff\xfe", Base64Alphabet::url_safe, Base64Padding::unpadded, "-__-"},
        {"\xfb\xff", Base64Alphabet::url_safe, Base64Padding::padded, "-_8="},
    };
    // Each expected text must also decode back to the input under the same alphabet and padding,
    // so every row checks both directions.
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.data, c.alphabet, c.padding), c.expected) << c.expected;
        auto back = base64_decode(c.expected, c.alphabet, c.padding);
        ASSERT_TRUE(back.ok()) << c.expected << ": " << back.error().message;
        EXPECT_EQ(text_of(*back), c.data);
    }
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes data;
    // Lengths 0 to 39 under all four alphabet and padding choices cover each remainder modulo 3
    // many times. The byte pushed at the end of a round makes the next length.
    for (int n = 0; n < 40; ++n) {
        for (auto a : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
            for (auto p : {Base64Padding::padded, Base64Padding::unpadded}) {
                auto back = base64_decode(base64_encode(data, a, p), a, p);
                ASSERT_TRUE(back.ok());
                EXPECT_EQ(*back, data);
            }
        }
        data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
    }
}

// Each row breaks one canonical rule. The rules cover bytes outside the alphabet (blank, newline,
// the other alphabet's last two symbols), "=" before the end, and a length leaving a lone symbol.
// They also cover the wrong padding for the mode and a last symbol with non-zero unused bits. In
// "Zh==" only 2 bits of "h" belong to the byte and its lowest bit is set, so offset 1 is refused
// where "Zg==" decodes.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    struct Case {
        const char* text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        const char* error;
    };
    const Case cases[] = {
        {"Zm9v YmFy", Base64Alphabet::standard, Base64Padding::padded, "Invalid byte at offset 4"},
        {"Zm9v\n", Base64Alphabet::standard, Base64Padding::padded, "Invalid byte at offset 4"},
        {"-__-", Base64Alphabet::standard, Base64Padding::padded, "Invalid byte at offset 0"},
        {"+//+", Base64Alphabet::url_safe, Base64Padding::padded, "Invalid byte at offset 0"},
        {"Zg==Zg==", Base64Alphabet::standard, Base64Padding::padded, "Invalid byte at offset 2"},
        {"Zm9vY", Base64Alphabet::standard, Base64Padding::unpadded, "Invalid input length"},
        {"Zg", Base64Alphabet::standard, Base64Padding::padded, "Invalid padding"},
        {"Zg=", Base64Alphabet::standard, Base64Padding::padded, "Invalid padding"},
        {"Zg===", Base64Alphabet::standard, Base64Padding::padded, "Invalid padding"},
        {"Zg==", Base64Alphabet::standard, Base64Padding::unpadded, "Invalid padding"},
        {"Zm9v=", Base64Alphabet::standard, Base64Padding::padded, "Invalid padding"},
        {"Zh==", Base64Alphabet::standard, Base64Padding::padded, "Invalid last symbol at offset 1"},
        {"Zm9=", Base64Alphabet::standard, Base64Padding::padded, "Invalid last symbol at offset 2"},
        {"Zm9", Base64Alphabet::url_safe, Base64Padding::unpadded, "Invalid last symbol at offset 2"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

// The input contains words and punctuation that must not appear in the message, so a rejected
// secret never reaches an error sentence.
TEST(Base64, SentencesNeverQuoteTheInput) {
    auto r = base64_decode("secretKEY!", Base64Alphabet::standard, Base64Padding::padded);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message.find('!'), std::string::npos);
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
    EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
    auto r = hex_decode("00AbfF");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Bytes{0x00, 0xab, 0xff}));
    // Empty text is accepted as zero digits.
    EXPECT_TRUE(hex_decode("").ok());
}

// Positions count from zero. "zz0" shows a bad character is reported ahead of an odd digit count,
// while "abc" holds only hex digits and so fails on the count.
TEST(Hex, RefusesMalformedText) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character at position 1"},
        {"zz0", "Invalid character at position 0"},
        {"00 1", "Invalid character at position 2"},
    };
    for (const auto& c : cases) {
        auto r = hex_decode(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

}  // namespace
}  // namespace bm
