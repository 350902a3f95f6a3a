// The frame boundaries the HTTP/2 connection sees before nghttp2 takes the bytes, however the reads cut them, and
// the allowance that bounds work for nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/internal/h2_frames.hpp"

namespace bm::net::h2 {
namespace {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length) {
    std::string f;
    f += static_cast<char>(length >> 16);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + std::string(length, 'p');
}

struct Seen {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::uint32_t length;
    bool operator==(const Seen&) const = default;
};

// Feeds `bytes` in reads of `read_size`; every byte must be passed on exactly once, no piece spanning frames.
std::vector<Seen> scan(const std::string& bytes, std::size_t read_size, std::size_t& passed) {
    FrameScanner scanner;
    std::vector<Seen> seen;
    passed = 0;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
        std::string_view in = std::string_view(bytes).substr(at, read_size);
        while (!in.empty()) {
            std::optional<FrameScanner::Head> head;
            const std::size_t n = scanner.next(in, head);
            EXPECT_GT(n, 0u);
            if (head) seen.push_back({head->type, head->flags, head->stream, head->length});
            passed += n;
            in.remove_prefix(n);
        }
    }
    return seen;
}

TEST(FrameScanner, FindsEveryFrameHeadHoweverTheReadsCutThem) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string bytes = preface + frame(4, 0, 0, 0) + frame(1, 0x5, 1, 40) + frame(0, 0, 1, 0) +
                              frame(0, 0x1, 0x80000003, 16384) + frame(8, 0, 3, 4) + frame(0, 0, 9, 0);
    const std::vector<Seen> expected = {{4, 0, 0, 0},         {1, 0x5, 1, 40}, {0, 0, 1, 0},
                                        {0, 0x1, 3, 16384},   {8, 0, 3, 4},    {0, 0, 9, 0}};
    for (std::size_t read_size : {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{23},
                                  std::size_t{16384}, bytes.size()}) {
        std::size_t passed = 0;
        EXPECT_EQ(scan(bytes, read_size, passed), expected) << "reads of " << read_size;
        EXPECT_EQ(passed, bytes.size()) << "reads of " << read_size;
    }
}

TEST(FrameScanner, APieceNeverReachesIntoTheNextFrame) {
    FrameScanner scanner;
    const std::string bytes = std::string(24, 'x') + frame(0, 0, 1, 3) + frame(0, 0, 1, 0);
    std::string_view in = bytes;
    std::vector<std::size_t> pieces;
    while (!in.empty()) {
        std::optional<FrameScanner::Head> head;
        const std::size_t n = scanner.next(in, head);
        pieces.push_back(n);
        in.remove_prefix(n);
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{24, 12, 9}));
}

TEST(Allowance, ABurstThenTheRate) {
    using Clock = Allowance::Clock;
    const auto t0 = Clock::now();
    Allowance a(3, 10, t0);
    EXPECT_TRUE(a.spend(t0));
    EXPECT_TRUE(a.spend(t0));
    EXPECT_TRUE(a.spend(t0));
    EXPECT_FALSE(a.spend(t0));  // the burst is spent
    // A tenth of a second later one more is allowed (the one refused above still counts against it).
    EXPECT_FALSE(a.spend(t0 + std::chrono::milliseconds(100)));
    EXPECT_TRUE(a.spend(t0 + std::chrono::milliseconds(400)));
    // Never more than the burst saved up, however long the quiet.
    const auto later = t0 + std::chrono::hours(1);
    int allowed = 0;
    while (a.spend(later)) ++allowed;
    EXPECT_EQ(allowed, 3);
}

}  // namespace
}  // namespace bm::net::h2
