#pragma once
// Bytes of one budget shared out among holders (peer addresses, members): what each holds and what all hold. One
// holder may hold at most a quarter of the capacity, except that a holder holding nothing may always take one
// piece that fits: so no set of fewer than four holders can take all of it, and nobody is kept out of an empty
// share. Pure bookkeeping: the caller locks.
#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>

namespace bm::net {

template <class Holder>
class QuarterPool {
public:
    explicit QuarterPool(std::size_t capacity = 0) : capacity_(capacity), share_(capacity / 4) {}
    // A pool whose holders hold at most `share` each (at most the capacity), with no exception for a holder
    // holding nothing: a piece past the share never fits.
    QuarterPool(std::size_t capacity, std::size_t share)
        : capacity_(capacity), share_(std::min(share, capacity)), first_piece_free_(false) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t used() const { return used_; }
    std::size_t share() const { return share_; }
    std::size_t held(const Holder& h) const {
        auto it = per_holder_.find(h);
        return it == per_holder_.end() ? 0 : it->second;
    }
    std::size_t holders() const { return per_holder_.size(); }
    const std::map<Holder, std::size_t>& by_holder() const { return per_holder_; }

    // Whether `n` more bytes for `h` keep to the pool and to its quarter.
    bool fits(const Holder& h, std::size_t n) const {
        if (used_ > capacity_ || n > capacity_ - used_) return false;
        const std::size_t mine = held(h);
        return (mine == 0 && first_piece_free_) || n <= share() - std::min(share(), mine);
    }
    bool take(const Holder& h, std::size_t n) {
        if (!fits(h, n)) return false;
        add(h, n);
        return true;
    }
    // Counted whether it fits or not (what is already held, or what the caller evicts its way back under).
    void add(const Holder& h, std::size_t n) {
        if (n == 0) return;
        per_holder_[h] += n;
        used_ += n;
    }
    // At most what `h` holds.
    void give(const Holder& h, std::size_t n) {
        auto it = per_holder_.find(h);
        if (it == per_holder_.end()) return;
        n = std::min(n, it->second);
        used_ -= n;
        if ((it->second -= n) == 0) per_holder_.erase(it);
    }
    // Whether `h` holds more than its quarter.
    bool over_share(const Holder& h) const { return held(h) > share(); }

    // The invariants: the holders' bytes add up to the total, and no holder is kept at zero.
    void check_ForTest() const {
        std::size_t sum = 0;
        for (const auto& [h, n] : per_holder_) {
            if (n == 0) throw std::logic_error("QuarterPool: a holder kept at zero");
            sum += n;
        }
        if (sum != used_) throw std::logic_error("QuarterPool: holders do not add up to the total");
    }

private:
    std::size_t capacity_;
    std::size_t share_;
    bool first_piece_free_ = true;
    std::size_t used_ = 0;
    std::map<Holder, std::size_t> per_holder_;  // entries only while > 0
};

}  // namespace bm::net
