#pragma once
// Table rows for the room and role command tests: a base command, the keys a row changes or drops, and the
// sentence the row expects. A refused command must leave the document exactly as it was.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "domain/dispatch.hpp"
#include "domain/dispatch_test_fixture.hpp"

namespace bm::testing {

struct CommandCase {
    const char* label;
    const char* actor;
    std::string set;                // JSON object text: these keys replace the base command's (null stays null)
    std::vector<const char*> drop;  // keys removed from the base command
    const char* error;              // nullptr: the command succeeds
};

inline Json with_changes(Json base, const CommandCase& c) {
    const Json changes = Json::parse(c.set);
    for (const auto& [key, value] : changes.items()) base[key] = value;
    for (const char* key : c.drop) base.erase(key);
    return base;
}

using ApplyCommand = Status (*)(Json&, std::string_view, CommandType, const Json&, const DispatchEnv&);

// Applies the row's command to `doc` (type taken from the command) and checks the outcome.
inline Status expect_case(ApplyCommand apply, Json& doc, const CommandCase& c, const Json& command) {
    const Json before = doc;
    CommandEnv env;
    Status result = apply(doc, c.actor, client_command_type(command), command, env.env);
    if (c.error == nullptr) {
        EXPECT_TRUE(result.ok()) << c.label << ": " << (result.ok() ? "" : result.error().message);
    } else if (result.ok()) {
        ADD_FAILURE() << c.label << ": succeeded, expected \"" << c.error << "\"";
    } else {
        EXPECT_EQ(result.error().message, c.error) << c.label;
    }
    if (!result.ok()) {
        EXPECT_TRUE(json_equal(doc, before)) << c.label << ": a refused command changed the document";
    }
    return result;
}

// Runs every row on a fresh document from `fixture`; `after` sees the document of each successful row.
template <typename Fixture, typename After>
void run_table(ApplyCommand apply, Fixture fixture, const Json& base, const std::vector<CommandCase>& cases,
               After after) {
    for (const CommandCase& c : cases) {
        Json doc = fixture();
        if (expect_case(apply, doc, c, with_changes(base, c)).ok()) after(doc, c);
    }
}

template <typename Fixture>
void run_table(ApplyCommand apply, Fixture fixture, const Json& base, const std::vector<CommandCase>& cases) {
    run_table(apply, fixture, base, cases, [](const Json&, const CommandCase&) {});
}

}  // namespace bm::testing
