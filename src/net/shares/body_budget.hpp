#pragma once
// The budget of request bodies being buffered, shared out by peer address and by member.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "net/http_types.hpp"
#include "net/shares/quarter_pool.hpp"

namespace bm::net {

namespace asio = boost::asio;

class BodyBudget;

// A share of the body budget, given back on destruction.
class BodyReservation {
public:
    // Where the bytes came from: the budget, its reserve for small bodies, or its reserve for members.
    enum class Pool { main, small, members };
    BodyReservation() = default;
    // Held by a peer address (the budget and the small-body reserve).
    BodyReservation(std::shared_ptr<BodyBudget> b, asio::ip::address peer, Pool pool, std::size_t n)
        : b_(std::move(b)), peer_(peer), pool_(pool), n_(n) {}
    // Held by a member (the members' reserve).
    BodyReservation(std::shared_ptr<BodyBudget> b, std::string member, std::size_t n)
        : b_(std::move(b)), member_(std::move(member)), pool_(Pool::members), n_(n) {}
    BodyReservation(BodyReservation&& o) noexcept
        : b_(std::move(o.b_)), peer_(o.peer_), member_(std::move(o.member_)), pool_(o.pool_),
          n_(std::exchange(o.n_, 0)) {}
    BodyReservation& operator=(BodyReservation&& o) noexcept {
        if (this != &o) {
            release();
            b_ = std::move(o.b_);
            peer_ = o.peer_;
            member_ = std::move(o.member_);
            pool_ = o.pool_;
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~BodyReservation() { release(); }
    void release();
    std::size_t size() const { return n_; }
    Pool pool() const { return pool_; }

private:
    friend class BodyBudget;
    std::shared_ptr<BodyBudget> b_;
    asio::ip::address peer_;
    std::string member_;
    Pool pool_ = Pool::main;
    std::size_t n_ = 0;
};

// Bytes of request bodies being buffered, server-wide. A body is reserved whole before it is read and released
// when its request ends, so a request that would not fit is refused before it costs anything. Fair: one peer
// (an IPv4 address, an IPv6 /64) holds at most a quarter of the budget, and small bodies (up to kSmallBody) have
// a reserve of their own (also shared out by quarters), so a peer declaring large bodies cannot keep everybody's
// short requests out. Beside both, a reserve for members only: strangers from any number of addresses filling
// the budget cannot make a member's upload wait. It is shared out by member, not by address, since behind a
// reverse proxy every member comes from one: a member holds at most `member_share` of it (two file chunks), and a
// body past that never draws on it, so neither one member's token on many bodies nor a few members together can
// keep the other members out. In the shared parts, a holder holding nothing may always start one body that fits.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    static constexpr std::size_t kSmallBody = 64 * 1024;
    explicit BodyBudget(std::size_t capacity, std::size_t member_reserve = 0,
                        std::size_t member_share = static_cast<std::size_t>(-1));
    // Empty when the body does not fit.
    std::optional<BodyReservation> reserve(const asio::ip::address& peer, std::size_t n);
    // From the members' reserve, for a request proven to come from `member`.
    std::optional<BodyReservation> reserve_for_member(const std::string& member, std::size_t n);
    std::size_t used() const;
    // The invariants of its three pools.
    void check_ForTest() const;

private:
    friend class BodyReservation;
    void give(const BodyReservation& r);

    mutable std::mutex m_;
    QuarterPool<asio::ip::address> main_, small_;
    QuarterPool<std::string> members_;
};

// What a body reader does with the budget: reserves what the body will take (its declared length, or the
// reader's limit when the length is not known), from the members' reserve when the shared part is spent and
// `requester` proves a member. Empty when there is no room.
std::optional<BodyReservation> reserve_body(const std::shared_ptr<BodyBudget>& budget, const asio::ip::address& peer,
                                            std::size_t declared_or_limit, const BodySource& requester);

}  // namespace bm::net
