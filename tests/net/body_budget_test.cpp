// The body budget's fair shares: a quarter per peer address, and a reserve of its own for small bodies.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/internal/transport.hpp"

namespace bm::net {
namespace {

TEST(BodyBudget, SharesPerPeerAndASmallBodyReserve) {
    constexpr std::size_t kBudget = 1024 * 1024;  // small reserve: 256 KiB beside it
    auto budget = std::make_shared<BodyBudget>(kBudget);
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    std::map<std::string, BodyReservation> held;
    struct Step {
        const char* name;
        asio::ip::address peer;
        std::size_t bytes;
        bool fits;
    };
    const Step steps[] = {
        {"a: a quarter", a, kBudget / 4, true},
        {"a: one byte past its quarter", a, 100 * 1024, false},
        {"b: a peer holding nothing may take one body over its quarter", b, 700 * 1024, true},
        {"b: then no more", b, 65 * 1024, false},
        {"a: a small body from the reserve", a, 64 * 1024, true},
        {"a: the reserve's quarter is taken, the budget's too", a, 1024, false},
        {"b: its own small body still fits", b, 1024, true},
    };
    for (const Step& s : steps) {
        auto r = budget->reserve(s.peer, s.bytes);
        EXPECT_EQ(r.has_value(), s.fits) << s.name;
        if (r) held.emplace(s.name, std::move(*r));
    }
    EXPECT_EQ(budget->used(), kBudget / 4 + 700 * 1024 + 64 * 1024 + 1024);
    // Given back, a's quarter is free again.
    held.erase("a: a quarter");
    EXPECT_TRUE(budget->reserve(a, kBudget / 4).has_value());
    held.clear();
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace bm::net
