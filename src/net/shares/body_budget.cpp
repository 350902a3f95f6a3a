// The body budget's shares; no I/O here.
#include "net/shares/body_budget.hpp"

#include <algorithm>

#include "net/shares/peer_key.hpp"

namespace bm::net {

void BodyReservation::release() {
    if (b_ && n_) b_->give(*this);
    n_ = 0;
}

// The small-body reserve: an eighth beside the budget, at least room for a few small bodies. A member's share is a
// hard limit: were a member holding nothing allowed one body past it, a few members' large bodies would take the
// whole reserve.
BodyBudget::BodyBudget(std::size_t capacity, std::size_t member_reserve, std::size_t member_share)
    : main_(capacity), small_(std::max(capacity / 8, 4 * kSmallBody)), members_(member_reserve, member_share) {}

std::optional<BodyReservation> BodyBudget::reserve(const asio::ip::address& peer, std::size_t n) {
    const asio::ip::address key = peer_key(peer);
    std::lock_guard<std::mutex> g(m_);
    if (n <= kSmallBody && small_.take(key, n))
        return BodyReservation(shared_from_this(), key, BodyReservation::Pool::small, n);
    if (main_.take(key, n)) return BodyReservation(shared_from_this(), key, BodyReservation::Pool::main, n);
    return std::nullopt;
}

std::optional<BodyReservation> BodyBudget::reserve_for_member(const std::string& member, std::size_t n) {
    std::lock_guard<std::mutex> g(m_);
    if (!members_.take(member, n)) return std::nullopt;
    return BodyReservation(shared_from_this(), member, n);
}

void BodyBudget::give(const BodyReservation& r) {
    std::lock_guard<std::mutex> g(m_);
    switch (r.pool_) {
        case BodyReservation::Pool::main: main_.give(r.peer_, r.n_); break;
        case BodyReservation::Pool::small: small_.give(r.peer_, r.n_); break;
        case BodyReservation::Pool::members: members_.give(r.member_, r.n_); break;
    }
}

std::size_t BodyBudget::used() const {
    std::lock_guard<std::mutex> g(m_);
    return main_.used() + small_.used() + members_.used();
}

void BodyBudget::check_ForTest() const {
    std::lock_guard<std::mutex> g(m_);
    main_.check_ForTest();
    small_.check_ForTest();
    members_.check_ForTest();
}

std::optional<BodyReservation> reserve_body(const std::shared_ptr<BodyBudget>& budget, const asio::ip::address& peer,
                                            std::size_t n, const BodySource& requester) {
    if (!budget || n == 0) return BodyReservation();
    if (auto r = budget->reserve(peer, n)) return r;
    // The proof (a signature check and a look-up of the member) is paid for only when the shared part is spent.
    const std::optional<std::string> member = requester.proven_member();
    if (!member) return std::nullopt;
    return budget->reserve_for_member(*member, n);
}

}  // namespace bm::net
