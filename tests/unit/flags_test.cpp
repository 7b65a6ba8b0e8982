#include <gtest/gtest.h>

#include "app/flags.h"

namespace zarmo {
namespace {

TEST(Flags, ParsesLikeGo) {
  struct Case {
    std::vector<std::string> args;
    bool preview;
    bool noBrowser;
    std::string settings;
  };
  const Case cases[] = {
      {{}, false, false, ""},
      {{"-preview", "-no-browser"}, true, true, ""},
      {{"--preview", "--settings=a.json"}, true, false, "a.json"},
      {{"-settings", "b c.json", "-preview=false"}, false, false, "b c.json"},
      {{"-settings="}, false, false, ""},
      {{"-settings", "-preview"}, false, false, "-preview"},  // a text flag takes the next word
      {{"-no-browser=0", "-preview=T"}, true, false, ""},
      {{"-preview=TRUE", "-no-browser=True"}, true, true, ""},
      {{"-preview=1", "-preview=f"}, false, false, ""},
      // Flags end at the first plain word or after "--".
      {{"extra", "-preview"}, false, false, ""},
      {{"-no-browser", "--", "-preview"}, false, true, ""},
      {{"-", "-preview"}, false, false, ""},
  };
  for (const Case& c : cases) {
    std::string label = testing::PrintToString(c.args);
    auto parsed = parseFlags(c.args);
    ASSERT_TRUE(parsed.has_value()) << label << ": " << parsed.error().message;
    EXPECT_FALSE(parsed->helpRequested) << label;
    EXPECT_EQ(parsed->flags.preview, c.preview) << label;
    EXPECT_EQ(parsed->flags.noBrowser, c.noBrowser) << label;
    EXPECT_EQ(parsed->flags.settingsFile, c.settings) << label;
  }
}

TEST(Flags, ReportsTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Preview"}, "flag provided but not defined: -Preview"},
      {{"-preview=yes"}, "invalid boolean value \"yes\" for -preview: parse error"},
      {{"-no-browser="}, "invalid boolean value \"\" for -no-browser: parse error"},
      {{"-settings"}, "flag needs an argument: -settings"},
      {{"---preview"}, "bad flag syntax: ---preview"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // A bad flag before -h wins; parsing stops at the first problem.
      {{"-y", "-h"}, "flag provided but not defined: -y"},
  };
  for (const Case& c : cases) {
    auto parsed = parseFlags(c.args);
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(Flags, HelpAndUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"},
                                        {"-preview", "-h=1"}}) {
    auto parsed = parseFlags(args);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->helpRequested) << testing::PrintToString(args);
  }
  std::string usage = flagUsage();
  for (const char* text : {"-preview", "Preview the interface without installing or editing "
                                       "configuration",
                           "-no-browser", "Do not open the browser", "-settings string",
                           "Brand settings JSON (never put API keys here)"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zarmo
