#include "server/socket_admission.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "socket_fixture.hpp"

namespace bm {
namespace {

class SocketAdmission : public SocketConnection {};

// A life only moves forward; the registration opens it only while it is still admitting, so a stop or an end that
// came first keeps a late registration out.
TEST(SocketLife, MovesOnlyForwardAndOpensOnlyWhileAdmitting) {
    using S = SocketStage;
    struct Step {
        enum Kind { advance, open } kind;
        S to;         // for advance
        S was;        // what advance gives back
        bool opened;  // for open
        S after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"admitted, then closed by a frame",
         {{Step::open, {}, {}, true, S::open},
          {Step::advance, S::closing, S::open, false, S::closing},
          {Step::advance, S::closed, S::closing, false, S::closed}}},
        {"the stop before the registration",
         {{Step::advance, S::closing, S::admitting, false, S::closing}, {Step::open, {}, {}, false, S::closing}}},
        {"refused: closed without a frame",
         {{Step::advance, S::closed, S::admitting, false, S::closed}, {Step::open, {}, {}, false, S::closed}}},
        {"never back",
         {{Step::advance, S::closed, S::admitting, false, S::closed},
          {Step::advance, S::closing, S::closed, false, S::closed},
          {Step::advance, S::open, S::closed, false, S::closed}}},
        {"opened once", {{Step::open, {}, {}, true, S::open}, {Step::open, {}, {}, false, S::open}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLife life;
        EXPECT_EQ(life.stage(), S::admitting);
        for (const Step& step : c.steps) {
            if (step.kind == Step::advance) {
                EXPECT_EQ(life.advance(step.to), step.was);
            } else {
                EXPECT_EQ(life.open(), step.opened);
            }
            EXPECT_EQ(life.stage(), step.after);
        }
    }
}

// The admission reads the access gate on the document it meets in the commit queue: a gate that closed after the
// handshake ends the socket silently with nothing registered or saved.
TEST_F(SocketAdmission, AdmissionReadsTheGateWhenItIsCommitted) {
    struct Case {
        const char* label;
        Json access;  // set while the admission waits for the lock
        bool admitted;
    };
    const Case cases[] = {
        {"no password", Json{{"passwordHash", ""}, {"revision", 0}, {"approved", Json::object()}}, true},
        {"password set", Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json::object()}},
         false},
        {"password set, Bob approved",
         Json{{"passwordHash", "$argon2id$x"}, {"revision", 1}, {"approved", Json{{"bm_bob", true}}}}, true},
    };
    for (const Case& c : cases) {
        *wire_ = Wire{};
        hold_lock();
        start_bob();
        EXPECT_TRUE(wire_->written.empty()) << c.label;
        locked_state().store.document["access"] = c.access;
        release();
        step();
        hold_lock();
        EXPECT_EQ(locked_state().live_connections.size(), c.admitted ? 1u : 0u) << c.label;
        Json& members = locked_state().store.document["members"];
        EXPECT_EQ(members.size(), c.admitted ? 2u : 1u) << c.label;
        members = Json::array({members[0]});  // back to the owner alone
        release();
        if (c.admitted) {
            ASSERT_FALSE(wire_->written.empty()) << c.label;
            EXPECT_EQ(type_of(wire_->written.front()), "snapshot") << c.label;
            app_.shutting_down->store(true);
            io_.restart();
            io_.run_for(1100ms);  // the next tick closes it
            app_.shutting_down->store(false);
        } else {
            EXPECT_TRUE(wire_->written.empty()) << c.label;
            EXPECT_FALSE(wire_->close_code.has_value()) << c.label;
            EXPECT_TRUE(wire_->aborted) << c.label;
        }
    }
}

// An admission that fails (not the access gate) tells the client why: close 1011 with the failure's sentence,
// and nothing registered.
TEST_F(SocketAdmission, AFailedAdmissionClosesWithItsSentence) {
    struct Case {
        const char* label;
        std::function<void(ServerState&)> arrange;
        std::function<void(ServerState&)> restore;
        const char* reason;
    };
    const fs::path store_path = dir_ / "community.enc";
    const Case cases[] = {
        {"the save fails",
         [&](ServerState& s) { s.store.path = dir_ / "absent" / "community.enc"; },
         [&](ServerState& s) { s.store.path = store_path; }, "No such file or directory"},
        {"members is not a list", [](ServerState& s) { s.store.document["members"] = 5; },
         [](ServerState& s) {
             s.store.document["members"] =
                 Json::array({Json{{"id", "bm_owner"}, {"name", "Owner"}, {"roleIds", Json::array()}}});
         },
         "Invalid members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        *wire_ = Wire{};
        hold_lock();
        c.arrange(locked_state());
        start_bob();
        release();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        c.restore(locked_state());
        EXPECT_EQ(locked_state().store.document["members"].size(), 1u);
        release();
        EXPECT_TRUE(wire_->written.empty());
        ASSERT_TRUE(wire_->close_code.has_value());
        EXPECT_EQ(*wire_->close_code, 1011);
        EXPECT_EQ(wire_->close_reason, c.reason);
        EXPECT_TRUE(wire_->aborted);
    }
}

// An admission taken into another task's batch is committed whether or not its own task's wait is cancelled
// first; a cancelled task waits for the outcome, then ends and takes the registered entry out again: the
// connection is never left in the table.
TEST_F(SocketAdmission, AnAdmissionWhoseTaskStoppedWaitingLeavesNoEntry) {
    for (const bool committed_first : {false, true}) {
        *wire_ = Wire{};
        asio::cancellation_signal cancel;
        hold_order();
        hold_lock();
        start_bob(&cancel);
        // This test's holds play the other task: it takes the waiting admission as its batch.
        std::vector<std::shared_ptr<CommitQueue::Entry>> taken = app_.commits->take_batch();
        ASSERT_EQ(taken.size(), 1u);
        if (!committed_first) {
            cancel.emit(asio::cancellation_type::terminal);
            step();
        }
        // A taken request's waiter stays until its outcome, cancelled or not: the admission is registered.
        commit_taken_ForTest(locked_state(), *order_held_, taken);
        ASSERT_TRUE(taken.front()->result && taken.front()->result->ok()) << committed_first;
        EXPECT_EQ(locked_state().live_connections.size(), 1u) << committed_first;
        if (committed_first) {
            cancel.emit(asio::cancellation_type::terminal);
            step();
        }
        release();
        release_order();
        step();
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty()) << committed_first;
        release();
        EXPECT_FALSE(wire_->close_code.has_value()) << committed_first;
    }
}

// A peer that closes while its admission waits gives its place back: an admission nobody has taken is withdrawn
// at once, never saved; one already taken into a batch is saved, but its connection is not left in the table.
TEST_F(SocketAdmission, APeerThatGoesWhileItsAdmissionWaitsGivesItsPlaceBack) {
    const auto bobs_places = [&] {
        std::lock_guard lock(app_.connection_limits->mutex);
        const auto& active = app_.connection_limits->counters.user_active;
        return active.contains("bm_bob") ? active.at("bm_bob") : std::size_t{0};
    };
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken into a batch" : "nobody took it yet");
        *wire_ = Wire{};
        Result<ConnectionGuard> place = admit_connection(app_.connection_limits, "bm_bob");
        ASSERT_TRUE(place.ok());
        // Another batch holds the commit order, or Bob's own batch waits for the state lock.
        if (taken) {
            hold_lock();
        } else {
            hold_order();
        }
        start_bob(nullptr, std::move(*place));
        EXPECT_EQ(bobs_places(), 1u);
        socket_->peer_closes();
        step();
        if (!taken) {
            EXPECT_EQ(bobs_places(), 0u);  // at once, while the order is still held
            EXPECT_TRUE(app_.commits->take_batch().empty());
            release_order();
        } else {
            release();
        }
        step();
        EXPECT_EQ(bobs_places(), 0u);
        hold_lock();
        EXPECT_TRUE(locked_state().live_connections.empty());
        Json& members = locked_state().store.document["members"];
        EXPECT_EQ(members.size(), taken ? 2u : 1u);
        members = Json::array({members[0]});
        release();
        EXPECT_TRUE(wire_->written.empty());
        EXPECT_FALSE(wire_->close_code.has_value());  // the peer's close was answered by the WebSocket layer
        EXPECT_TRUE(wire_->aborted);
    }
}

}  // namespace
}  // namespace bm
