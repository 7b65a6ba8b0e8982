/*
 * Checks how a program and its arguments become one Windows command line, first each argument
 * alone against a table, then a whole line.
 */
#include "os/windows_command_line.h"

#include <gtest/gtest.h>

namespace zarmo::os {
namespace {

TEST(WindowsCommandLine, QuotesEachArgumentSoItArrivesWhole) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // Two backslashes before a quote become five: both doubled, plus one escaping the quote. A
  // trailing backslash doubles only when a closing quote follows, which it would otherwise escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless they precede a double quote.
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"C:\\Users\\张三\\.codex", "C:\\Users\\张三\\.codex"},
      {"张 三", "\"张 三\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(WindowsCommandLine, PutsTheProgramFirstInQuotes) {
  // The program is quoted even without a space, unlike /grant:r; the empty last argument needs its
  // quotes to survive as an argument.
  EXPECT_EQ(windowsCommandLine("C:\\Windows\\System32\\icacls.exe",
                               {"C:\\Users\\a b\\.codex", "/grant:r", "*S-1-5-18:F", ""}),
            "\"C:\\Windows\\System32\\icacls.exe\" \"C:\\Users\\a b\\.codex\" /grant:r "
            "*S-1-5-18:F \"\"");
}

}  // namespace
}  // namespace zarmo::os
