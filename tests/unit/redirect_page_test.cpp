// The redirect page's script: the URL is one JavaScript string that nothing in the URL can end,
// neither the string nor the script element around it.
#include <gtest/gtest.h>

#include <string>

#include "os/redirect_page.h"

namespace zarmo::os {
namespace {

TEST(RedirectPage, TheURLIsOneStringInsideTheScript) {
  const struct {
    std::string url;
    std::string literal;
  } cases[] = {
      {"http://127.0.0.1:8123/#0123abcd", R"("http://127.0.0.1:8123/#0123abcd")"},
      {"http://h/#\"</script><script>alert(1)</script>",
       R"("http://h/#\"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"http://h/#a\\b'c&d<!--", R"("http://h/#a\\b'c\u0026d\u003c!--")"},
      {"http://h/#\n\xE2\x80\xA8\xFF", R"("http://h/#\n\u2028)" "\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redirectPage(c.url), "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<script>location.replace(" +
                                       c.literal + ");</script>\n");
  }
}

}  // namespace
}  // namespace zarmo::os
