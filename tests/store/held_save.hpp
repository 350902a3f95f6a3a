#pragma once
// A save held in flight: once its temporary file is written and synced, the store's writer thread waits before the
// rename until the test releases it.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "store/community_store.hpp"

namespace bm::test {

class HeldSave {
public:
    explicit HeldSave(CommunityStore& store) : store_(store) {
        store_.before_rename_ForTest = [shared = shared_]() -> Status {
            shared->held = true;
            shared->released.wait();
            return success();
        };
    }
    ~HeldSave() {
        release();
        store_.before_rename_ForTest = nullptr;
    }
    HeldSave(const HeldSave&) = delete;
    HeldSave& operator=(const HeldSave&) = delete;

    // Runs what is ready on `io` until a save is held; false when none is within ten seconds.
    bool wait_until_held(boost::asio::io_context& io) {
        for (int i = 0; i < 10000 && !shared_->held; ++i) {
            io.restart();
            io.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return shared_->held;
    }
    bool held() const { return shared_->held; }
    void release() {
        if (!shared_->released_set.exchange(true)) shared_->release.set_value();
    }

private:
    struct Shared {
        std::atomic<bool> held{false};
        std::atomic<bool> released_set{false};
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    CommunityStore& store_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace bm::test
