/*
 * Tests Failure, its text report, and Result/Status. error_report writes "Error: " and the
 * message, then a "Caused by:" block indented four spaces. Causes are numbered only when there are
 * two or more, and continuation lines align under the cause text. Failure::wrapping puts the inner
 * message in front of the inner causes.
 */
#include "common/failure.hpp"

#include <gtest/gtest.h>

namespace bm {
namespace {

struct ReportCase {
    const char* label;
    Failure failure;
    const char* expected;
};

TEST(ErrorReport, Layouts) {
    const ReportCase cases[] = {
        {"no causes", Failure("Store identity mismatch"), "Error: Store identity mismatch\n"},
        {"one cause", Failure("Failed to read a.pem", {"No such file or directory (os error 2)"}),
         "Error: Failed to read a.pem\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"numbered causes", Failure("Top", {"first", "second"}),
         "Error: Top\n\nCaused by:\n    0: first\n    1: second\n"},
        {"multi-line single cause", Failure("Top", {"line one\nline two"}),
         "Error: Top\n\nCaused by:\n    line one\n    line two\n"},
        {"multi-line numbered cause", Failure("Top", {"a\nb", "c"}),
         "Error: Top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_report(c.failure), c.expected) << c.label;
}

TEST(ErrorReport, WrappingKeepsTheChainInOrder) {
    Failure inner("middle", {"root"});
    Failure outer = Failure::wrapping("outer", inner);
    EXPECT_EQ(outer.message, "outer");
    EXPECT_EQ(outer.causes, (std::vector<std::string>{"middle", "root"}));
}

TEST(ResultValue, CarriesValueOrFailure) {
    Result<int> good = 5;
    Result<int> bad = Failure("nope");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "nope");
    // success() yields a Status that reports ok.
    Status s = success();
    EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace bm
