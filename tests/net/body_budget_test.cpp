// The body budget's fair shares: a quarter per peer address, a reserve of its own for small bodies, and one for
// members that strangers cannot touch, two file chunks per member.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/http_types.hpp"
#include "net/shares/body_budget.hpp"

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
        budget->check_ForTest();
    }
    EXPECT_EQ(budget->used(), kBudget / 4 + 700 * 1024 + 64 * 1024 + 1024);
    // Given back, a's quarter is free again.
    held.erase("a: a quarter");
    EXPECT_TRUE(budget->reserve(a, kBudget / 4).has_value());
    held.clear();
    EXPECT_EQ(budget->used(), 0u);
}


// A request whose proof is asked for; counts the asking (a signature check) so the shared part is seen to come
// first.
class ProvenBody final : public BodySource {
public:
    ProvenBody(std::optional<std::string> member, int* asked) {
        set_member_proof([member, asked] {
            ++*asked;
            return member;
        });
    }
    asio::awaitable<Result<std::string>> read_all(std::size_t) override { co_return std::string(); }
};

TEST(BodyBudget, StrangersFromManyAddressesLeaveTheMembersReserve) {
    constexpr std::size_t kBudget = 1024 * 1024, kReserve = 1024 * 1024, kChunk = 512 * 1024;
    auto budget = std::make_shared<BodyBudget>(kBudget, kReserve, kChunk);
    int asked = 0;
    const ProvenBody stranger(std::nullopt, &asked), member(std::string("bm_m1"), &asked),
        other(std::string("bm_m2"), &asked), third(std::string("bm_m3"), &asked);
    const BufferedBody unproven("");
    std::vector<BodyReservation> held;
    // Strangers from five addresses each take what they may until the budget is spent.
    for (int i = 1; i <= 5; ++i) {
        const auto peer = asio::ip::make_address("10.0.1." + std::to_string(i));
        while (auto r = reserve_body(budget, peer, 200 * 1024, stranger)) held.push_back(std::move(*r));
    }
    EXPECT_GT(budget->used(), kBudget - 200 * 1024);
    const auto peer = asio::ip::make_address("10.0.2.1");
    struct Case {
        const char* name;
        const BodySource* requester;
        bool fits;
    };
    const Case cases[] = {{"a stranger", &stranger, false},
                          {"no proof at all", &unproven, false},
                          {"a member", &member, true},
                          {"its second chunk: past its share", &member, false},
                          {"another member's chunk", &other, true},
                          {"the reserve is spent too", &third, false}};
    for (const Case& c : cases) {
        auto r = reserve_body(budget, peer, kChunk, *c.requester);
        EXPECT_EQ(r.has_value(), c.fits) << c.name;
        if (r) {
            EXPECT_EQ(r->pool(), BodyReservation::Pool::members) << c.name;
            held.push_back(std::move(*r));
        }
    }
    held.clear();
    EXPECT_EQ(budget->used(), 0u);
    // With room in the shared part nobody's proof is checked.
    asked = 0;
    EXPECT_TRUE(reserve_body(budget, peer, kChunk, member).has_value());
    EXPECT_EQ(asked, 0);
}

// One member's token on many bodies from many addresses (the shared part spent): the member holds its share of
// the reserve at most (two file chunks), so a few members together leave the other members' chunks room; only
// many members together can take the reserve. Given back, the share is free again.
TEST(BodyBudget, EachMemberHoldsTwoChunksOfTheMembersReserve) {
    constexpr std::size_t kMiB = 1024 * 1024, kReserve = 16 * kMiB, kChunk = 512 * 1024 + 28;
    constexpr std::size_t kShare = 2 * (512 + 1) * 1024;
    auto budget = std::make_shared<BodyBudget>(0, kReserve, kShare);  // no shared part: every chunk a member's
    int asked = 0;
    const ProvenBody m1(std::string("bm_m1"), &asked);
    std::vector<BodyReservation> held;
    for (int i = 1; i <= 5; ++i) {
        const auto peer = asio::ip::make_address("10.0.3." + std::to_string(i));
        for (int j = 0; j < 5; ++j)
            if (auto r = reserve_body(budget, peer, kChunk, m1)) held.push_back(std::move(*r));
    }
    ASSERT_EQ(held.size(), 2u) << "m1 holds its share, no more";
    EXPECT_EQ(held.front().pool(), BodyReservation::Pool::members);
    struct Step {
        const char* name;
        std::string member;
        std::size_t bytes;
        bool fits;
    };
    std::vector<Step> steps = {
        {"m1: one byte past its share", "bm_m1", kShare - 2 * kChunk + 1, false},
        {"m2: a body past any member's share, though it holds nothing", "bm_m2", 4 * kMiB, false},
        {"m2: a chunk", "bm_m2", kChunk, true},
        {"m2: a second", "bm_m2", kChunk, true},
        {"m2: a third", "bm_m2", kChunk, false},
    };
    for (int m = 3; m <= 15; ++m)
        for (const char* which : {"a chunk", "a second"})
            steps.push_back({which, "bm_m" + std::to_string(m), kChunk, true});
    steps.push_back({"m16: a chunk: fifteen members hold their shares", "bm_m16", kChunk, true});
    steps.push_back({"m16: the reserve is spent", "bm_m16", kChunk, false});
    for (const Step& s : steps) {
        auto r = budget->reserve_for_member(s.member, s.bytes);
        EXPECT_EQ(r.has_value(), s.fits) << s.member << ": " << s.name;
        if (r) held.push_back(std::move(*r));
    }
    EXPECT_EQ(budget->used(), 31 * kChunk);
    held.erase(held.begin());  // one of m1's bodies ends
    EXPECT_TRUE(budget->reserve_for_member("bm_m1", kChunk).has_value());
    held.clear();
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace bm::net
