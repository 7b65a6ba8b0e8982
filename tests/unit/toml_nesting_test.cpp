// The nesting bound measured on TOML text before toml++ reads it.
#include "base/toml_nesting.h"

#include <string>

#include <gtest/gtest.h>

#include "base/toml.h"

namespace zarmo {
namespace {

// A count of 0 gives an empty string, which dotted(1) relies on to be a plain "a". dotted needs at
// least 1 part, since parts - 1 is unsigned and would wrap.
std::string repeat(std::string_view part, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

// A header or key of `parts` parts: a.a.a…
std::string dotted(std::size_t parts) { return "a" + repeat(".a", parts - 1); }

struct Case {
  const char* name;
  std::string text;
  bool within;
};

TEST(TOMLNesting, CountsHeadersKeysAndOpenValuesTogether) {
  const std::size_t n = kMaxTOMLNesting;
  // Levels add up along one path. Under a header of n - 10 parts, a key of 10 parts reaches n and
  // one of 11 passes it. An array's key takes a level too, so n - 1 open brackets fit and n do
  // not. Some rows are not valid TOML, because the measuring runs before the parser and has to
  // bound such text as well. In the row with extra quotes, five quotes end the string: two belong
  // to its text and three close it, so the brackets that follow are structure.
  const Case cases[] = {
      {"header at the bound", "[" + dotted(n) + "]\n", true},
      {"header beyond", "[" + dotted(n + 1) + "]\n", false},
      {"array-of-tables header beyond", "[[" + dotted(n + 1) + "]]\n", false},
      {"dotted key beyond", dotted(n + 1) + " = 1\n", false},
      {"header plus key at the bound", "[" + dotted(n - 10) + "]\n" + dotted(10) + " = 1\n", true},
      {"header plus key beyond", "[" + dotted(n - 10) + "]\n" + dotted(11) + " = 1\n", false},
      {"a later header starts over", "[" + dotted(n) + "]\n[" + dotted(n) + "]\nb = 1\n", true},
      {"arrays beyond", "a = " + repeat("[", n) + repeat("]", n) + "\n", false},
      {"arrays at the bound", "a = " + repeat("[", n - 1) + repeat("]", n - 1) + "\n", true},
      {"inline tables beyond", "a = " + repeat("{b = ", n) + "1" + repeat("}", n) + "\n", false},
      {"dotted keys inside inline tables", "a = {" + dotted(n) + " = 1}\n", false},
      {"multi-line array with comments",
       "a = [\n" + repeat("[ # [[[[\n", n) + repeat("]", n) + "]\n", false},
      {"after a byte-order mark", "\xEF\xBB\xBF[" + dotted(n + 1) + "]\n", false},
      {"a bracket where a key goes starts a header",
       "x" + repeat(" ", 3) + "[" + dotted(n + 1) + "]\n", false},
      {"after a multi-line string ending in extra quotes",
       "a = [\"\"\"x\"\"\"\"\", " + repeat("[", n) + repeat("]", n) + "]\n", false},
      // Wide documents stay within: commas and closing brackets give the levels back.
      {"wide inline table", "a = {" + repeat("b.c = 1, ", 5000) + "d = 1}\n", true},
      {"long array of arrays", "a = [" + repeat("[[1]], ", 5000) + "]\n", true},
      {"many headers", repeat("[" + dotted(40) + "]\nx.y = [[1]]\n", 500), true},
      // Strings and comments are not structure.
      {"brackets and dots in strings",
       "a = \"" + repeat("[{.", 2000) + "\"\nb = '" + repeat("[.", 2000) + "'\n", true},
      {"escaped quote keeps the string open", "a = \"\\\"" + repeat("[", 2000) + "\"\n", true},
      {"multi-line strings",
       "a = \"\"\"\n" + repeat("[.\n", 2000) + "\"\"\"\nb = '''" + repeat("{.", 2000) + "'''\n", true},
      {"quoted key parts", "[\"" + dotted(2000) + "\"]\n'" + dotted(2000) + "' = 1\n", true},
      {"comment", "# " + repeat("[.", 2000) + "\na = 1\n", true},
  };
  for (const Case& c : cases) {
    // The row's name is printed because the texts can run to thousands of characters.
    EXPECT_EQ(tomlNestingWithin(c.text), c.within) << c.name;
  }
}

// Every accepted document of the bound's shape reads in toml++ without trouble, and a Codex
// config of the usual form is far inside it.
TEST(TOMLNesting, DocumentsWithinTheBoundParse) {
  // A header of one part less than the bound plus the key b lands exactly on it.
  const std::string deepest = "[" + dotted(kMaxTOMLNesting - 1) + "]\nb = 1\n";
  ASSERT_TRUE(tomlNestingWithin(deepest));
  // toml::parse reports a syntax error by throwing here, so a quiet return means the text was
  // read.
  EXPECT_NO_THROW(toml::parse(deepest));

  // The headers line is the deepest spot: two inline tables and two arrays open under a two-part
  // header.
  const std::string usual =
      "model = 'gpt-5'\nprofile = \"work\"\n[profiles.work]\nmodel = 'o3'\n"
      "[model_providers.acme]\nname = \"Acme\"\nheaders = { x = { y = [1, [2, 3]] } }\n"
      "[[mcp_servers.list]]\nargs = ['a', \"b\"]\n";
  EXPECT_TRUE(tomlNestingWithin(usual));
}

}  // namespace
}  // namespace zarmo
