/*
 * Checks the empty community document that initial_document builds from a configuration, and the
 * built-in @everyone role, by comparing compact dumps with expected text. The expected strings
 * list keys in sorted order, so these checks also depend on the key order dump_compact writes.
 */
#include "domain/document.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

// A full configuration loses its extra keys (issuer, storageKey). Non-text id and name values are
// copied unchanged. A configuration that is not an object gives null id and name. In every case
// ownerId starts null and each list starts empty.
TEST(InitialDocument, CopiesIdentityFromTheConfiguration) {
    struct Case {
        const char* config;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"id":"c0ffee00-0000-4000-8000-000000000001","name":"Den","setupHash":"ab","issuer":"x","storageKey":"k"})",
         R"({"audit":[],"events":[],"id":"c0ffee00-0000-4000-8000-000000000001","members":[],"name":"Den",)"
         R"("ownerId":null,"roles":[],"rooms":[],"setupHash":"ab"})"},
        {R"({"id":7,"name":["odd"]})",
         R"({"audit":[],"events":[],"id":7,"members":[],"name":["odd"],"ownerId":null,"roles":[],"rooms":[],)"
         R"("setupHash":null})"},
        {R"("not an object")",
         R"({"audit":[],"events":[],"id":null,"members":[],"name":null,"ownerId":null,"roles":[],"rooms":[],)"
         R"("setupHash":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_compact(initial_document(Json::parse(c.config))), c.expected) << c.config;
}

// The number 7 must stay a number and not become text.
TEST(InitialDocument, KeepsTheIdValueKind) {
    Json doc = initial_document(Json::parse(R"({"id":7})"));
    EXPECT_TRUE(json_equal(doc["id"], Json::parse("7")));
}

TEST(EveryoneRole, HasTheBuiltInShape) {
    Json role = everyone_role();
    EXPECT_EQ(dump_compact(role),
              R"({"color":"#99aab5","id":"00000000-0000-4000-8000-000000000000","name":"@everyone",)"
              R"("permissions":["viewChannel","sendMessages","connect"],"position":0})");
    // A dump would show 0 for either number kind, so this line is what requires position to be
    // stored as an unsigned number.
    EXPECT_TRUE(role["position"].is_number_unsigned());
}

}  // namespace
}  // namespace bm
