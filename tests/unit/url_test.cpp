// Reference resolution: the table both builds run (the Windows build through http_probe under Wine).
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "support/redirect_cases.h"

namespace zarmo {
namespace {

TEST(ResolveReference, FollowsRFC3986AndItsExamples) {
  for (const auto& c : test::kURLResolutionCases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.reference));
    auto resolved = resolveReference(c.base, c.reference);
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value()) << resolved.value_or("(none)");
    if (resolved) {
      EXPECT_EQ(*resolved, *c.resolved);
    }
  }
}

}  // namespace
}  // namespace zarmo
