#pragma once
// The order of a store's saves, and the turn that proves holding it.
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace bm {

// The save order: one save at a time, from its working copy to its swap into memory. Its rules:
//  1. Only the holder of a turn writes: the store file and its temporary files, the save writer's kept text,
//     and the event log and its index outside the state lock's swap. The turn is held from `prepare_save` to
//     `settle_save`; no other change of the store comes between them. Each of the three steps takes the turn, and
//     each step's result is the next one's only input: a settle settles its own write (see WrittenSave).
//  2. `prepare_save` and `settle_save` run under the state lock. `write_prepared` runs without it, off the I/O
//     threads, and reads only the prepared save and what its target names; the log it reads changes only at a
//     settle, which its own turn holder makes.
//  3. During a save readers see the document, the log and the index the last save left: what is durable.
//  4. A save that fails before its rename, by a failure or a throw, leaves the store file, memory and the writer's
//     kept text as they were and no temporary file behind.
//  5. After the rename nothing fails: the swap cannot fail, and when the log or its index cannot take the batch,
//     memory is read back from the store file; when even that fails the process ends with one line on standard
//     error, and the next start loads the file.
//  6. A synchronous save (start-up normalisation, tests) takes the turn without waiting, or fails.
class SaveOrder {
public:
    // Proof of holding the order. Only the order makes one; it releases the order when it goes.
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) noexcept = default;
        bool holds(const SaveOrder* order) const { return order == order_ && guard_.owns_lock(); }
        void release() { guard_.release(); }

    private:
        friend class SaveOrder;
        Turn(const SaveOrder* order, AsyncMutex::Guard guard) : order_(order), guard_(std::move(guard)) {}
        const SaveOrder* order_;
        AsyncMutex::Guard guard_;
    };

    boost::asio::awaitable<Turn> take();
    std::optional<Turn> try_take();
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    AsyncMutex mutex_;
};

}  // namespace bm
