/*
 * Pins down the text renderTOML produces and the trees it refuses. Fixed input and output pairs
 * settle the exact form, while a corpus of files and a set of extreme floats check that the text
 * reads back to the same tree. Most tests follow one path: readTOML builds a tree, render writes
 * it, readTOML reads the result and sameTree compares the two. The last tests cover refusals,
 * where nesting is too deep or text is not UTF-8.
 */
#include "connection/toml_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/toml_tree.h"

namespace zarmo {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure the
// caller carries on with an empty string.
std::string render(const toml::table& table) {
  Result<std::string> text = renderTOML(table);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// The input is parsed first, so its layout and key order may differ freely from the output.
struct Golden {
  const char* what;
  const char* input;
  const char* output;
};

TEST(RenderTOML, WritesTheFixedForm) {
  // A header with no key lines of its own is followed directly by its first sub-table; elsewhere a
  // blank line precedes a header. Byte order puts B (0x42) before _ (0x5F) before b (0x62), and é,
  // which starts with 0xC3, after z. A tab may stay in a literal string, but a newline, DEL or
  // single quote forces a basic one. An array turns into [[a]] headers when it holds nothing but
  // tables; a mixed one has to stay inline.
  const Golden cases[] = {
      {"new connection: top-level lines, blank line, outer header right before the inner one",
       "model_provider = 'zarmo_installer'\nmodel = 'gpt-5'\nmodel_reasoning_effort = 'high'\n"
       "[model_providers.zarmo_installer]\nwire_api = 'responses'\nname = 'P'\n"
       "supports_websockets = false\nexperimental_bearer_token = 'sk'\n"
       "base_url = 'https://api.example.com/v1'\n",
       "model = 'gpt-5'\nmodel_provider = 'zarmo_installer'\nmodel_reasoning_effort = 'high'\n\n"
       "[model_providers]\n[model_providers.zarmo_installer]\n"
       "base_url = 'https://api.example.com/v1'\nexperimental_bearer_token = 'sk'\nname = 'P'\n"
       "supports_websockets = false\nwire_api = 'responses'\n"},
      {"key-value lines before sub-tables, each group in byte order, blank lines between siblings",
       "[b]\nx = 1\n[a]\n[a.d]\n[a.c]\ny = 2\n[a.c.e]\n",
       "[a]\n[a.c]\ny = 2\n\n[a.c.e]\n\n[a.d]\n\n[b]\nx = 1\n"},
      {"keys sort by bytes, not by characters or case",
       "b = 1\nB = 2\n\"é\" = 3\n\"z\" = 4\n_ = 5\n",
       "B = 2\n_ = 5\nb = 1\nz = 4\n'é' = 3\n"},
      {"inline tables become tables, dotted keys become headers",
       "a.b.c = 1\nt = { y = 2, x = { z = 3 } }\n",
       "[a]\n[a.b]\nc = 1\n\n[t]\ny = 2\n\n[t.x]\nz = 3\n"},
      {"arrays of tables, nested, with empty elements and sub-tables",
       "[[p]]\nn = 1\n[p.q]\nm = 2\n[[p.r]]\n[[p.r]]\nk = 3\n[[p]]\n[[p]]\nn = 4\n",
       "[[p]]\nn = 1\n\n[p.q]\nm = 2\n\n[[p.r]]\n\n[[p.r]]\nk = 3\n\n[[p]]\n\n[[p]]\nn = 4\n"},
      {"array of inline tables becomes an array of tables; mixed and empty arrays stay inline",
       "a = [{x = 1}, {}]\nm = [1, {b = 2, a = 'x'}, [{c = {}}]]\ne = []\nn = [[], [1, 2]]\n",
       "e = []\nm = [1, {a = 'x', b = 2}, [{c = {}}]]\nn = [[], [1, 2]]\n\n[[a]]\nx = 1\n\n[[a]]\n"},
      {"keys: bare, empty, literal and basic",
       "\"\" = 1\n\"a b\" = 2\n\"a.b\" = 3\n\"it's\" = 4\n\"a\\nb\" = 5\n\"tab\\tkey\" = 6\n"
       "\"del\\u007F\" = 7\n\"中\" = 8\nA-z_0 = 9\n",
       "'' = 1\nA-z_0 = 9\n\"a\\nb\" = 5\n'a b' = 2\n'a.b' = 3\n\"del\\u007F\" = 7\n"
       "\"it's\" = 4\n'tab\tkey' = 6\n'中' = 8\n"},
      {"strings: literal unless a quote or control character needs a basic string",
       "a = 'C:\\path\\\"x\"'\nb = \"it's\"\nc = \"tab\\there\"\nd = \"\"\"\nline1\nline2\"\"\"\n"
       "e = \"\\u0000\\u0001\\b\\f\\r\\u001F\\u007F\"\nf = \"back\\\\slash \\\"q\\\" and '\"\n"
       "g = \"中文 ☃\"\nh = \"\"\n",
       "a = 'C:\\path\\\"x\"'\nb = \"it's\"\nc = 'tab\there'\nd = \"line1\\nline2\"\n"
       "e = \"\\u0000\\u0001\\b\\f\\r\\u001F\\u007F\"\nf = \"back\\\\slash \\\"q\\\" and '\"\n"
       "g = '中文 ☃'\nh = ''\n"},
      {"integers in decimal whatever their base",
       "a = 0xDEAD_beef\nb = 0o755\nc = 0b1101\nd = 1_000\ne = -9223372036854775808\nf = +7\n",
       "a = 3735928559\nb = 493\nc = 13\nd = 1000\ne = -9223372036854775808\nf = 7\n"},
      {"floats: shortest plain decimal, whole numbers with one place, special values",
       "a = 1.0\nb = 1e10\nc = 0.1\nd = -0.0\ne = 1.5e-7\nf = 3.1415\ng = inf\nh = -inf\n"
       "i = nan\nj = -nan\nk = 6.02e23\nl = 1e30\nm = 123.456e-5\n",
       "a = 1.0\nb = 10000000000.0\nc = 0.1\nd = -0.0\ne = 0.00000015\nf = 3.1415\ng = inf\n"
       "h = -inf\ni = nan\nj = nan\nk = 602000000000000000000000.0\n"
       "l = 1000000000000000000000000000000.0\nm = 0.00123456\n"},
      {"floats too long for plain decimal to read back use the exponent form",
       "a = 1e300\nb = -5e-324\n",
       "a = 1e+300\nb = -5e-324\n"},
      {"date-times, dates and times",
       "a = 1979-05-27 07:32:00z\nb = 1979-05-27T00:32:00.500-07:00\nc = 1979-05-27T07:32:00-00:00\n"
       "d = 1979-05-27T07:32:00.000+05:30\ne = 1979-05-27T07:32:00.999999\nf = 0001-02-03\n"
       "g = 07:32:00\nh = 00:32:00.120\ni = 23:59:59.123456789\n",
       "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.5-07:00\nc = 1979-05-27T07:32:00Z\n"
       "d = 1979-05-27T07:32:00+05:30\ne = 1979-05-27T07:32:00.999999\nf = 0001-02-03\n"
       "g = 07:32:00\nh = 00:32:00.12\ni = 23:59:59.123456789\n"},
      {"empty document", "# only a comment\n", ""},
      {"empty tables have their header alone", "[a]\n[b]\n", "[a]\n\n[b]\n"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<toml::table> input = test::readTOML(c.input);
    ASSERT_TRUE(input.has_value());
    std::string text = render(*input);
    EXPECT_EQ(text, c.output);
    // Reading back is a check of its own: a mistaken expected text could match the output and
    // still mean something else.
    std::optional<toml::table> back = test::readTOML(text);
    ASSERT_TRUE(back.has_value()) << text;
    // sameTree has to treat nan as equal to nan and an inline table as equal to one under a
    // header, since rows with both must pass.
    EXPECT_TRUE(test::sameTree(*input, *back)) << text;
  }
}

// Every document of the corpus reads back to the same tree, and writing is stable.
TEST(RenderTOML, CorpusRoundTrips) {
  // Counts the files so that an empty folder fails the test instead of passing with nothing
  // checked.
  int documents = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(test::kSourceDir) / "tests/data/toml")) {
    SCOPED_TRACE(entry.path().string());
    std::optional<toml::table> input = test::readTOML(test::readFile(entry.path()));
    ASSERT_TRUE(input.has_value());
    std::string text = render(*input);
    // A document without keys renders to an empty string; other output must end its last line.
    ASSERT_TRUE(text.empty() || text.ends_with('\n'));
    std::optional<toml::table> back = test::readTOML(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(test::sameTree(*input, *back)) << text;
    // Writing the reread tree must give identical bytes, so the form cannot depend on how the
    // source spelled its values.
    EXPECT_EQ(render(*back), text);
    ++documents;
  }
  EXPECT_GT(documents, 0);
}

TEST(RenderTOML, ExtremeFloatsReadBack) {
  // These include the largest and smallest magnitudes, a subnormal, and 0.30000000000000004, which
  // needs all 17 digits. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is
  // already rounded to an even neighbour before it is written.
  const double values[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                           1e125, -1e125, 1e124, -1e124, 1.2345678901234567e-108, 123456.789e-120,
                           0.30000000000000004, 9007199254740993.0};
  for (double value : values) {
    SCOPED_TRACE(value);
    // The table is built directly, so the value reaches the writer without passing through the
    // reader.
    toml::table table{{"x", value}};
    std::string text = render(table);
    std::optional<toml::table> back = test::readTOML(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(test::sameTree(table, *back)) << text;
  }
}

// `arrays` arrays nested around an integer.
toml::table nestedArrays(int arrays) {
  // This array is the first level, which is why the loop starts at 1: nestedArrays(2) gives [[1]].
  toml::array inner{1};
  for (int i = 1; i < arrays; ++i) {
    toml::array outer;
    // Passing inner to the constructor in braces would pick the move constructor and add no level,
    // so push_back does the nesting.
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return toml::table{{"a", std::move(inner)}};
}

TEST(RenderTOML, RefusesTreesNestedBeyondWhatReadsBack) {
  // The reader takes values nested 256 deep, counting the integer itself.
  std::string text = render(nestedArrays(255));
  // 255 arrays plus the integer make exactly 256 levels.
  EXPECT_TRUE(test::readTOML(text).has_value());

  // One more array makes 257 levels, and the writer must report this itself rather than return
  // text that cannot be read.
  Result<std::string> tooDeep = renderTOML(nestedArrays(256));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message, "无法生成配置");

  // Tables nested by headers: the reader takes thousands, the writer stops early and cleanly.
  std::string header = "[t";
  for (int i = 0; i < 3000; ++i) header += ".t";
  std::optional<toml::table> deepTables = test::readTOML(header + "]\n");
  // The tree has to exist first, so that the refusal below is the writer's and not the reader's.
  ASSERT_TRUE(deepTables.has_value());
  EXPECT_FALSE(renderTOML(*deepTables).has_value());

  // Dotted keys inside an inline table nest deeper once written out as inline tables.
  std::string dotted = "x = [1, {k";
  // The integer beside the table makes the array mixed, so it stays inline and its tables cannot
  // move to headers. Each of the 301 key parts then opens a brace of its own, past the limit of
  // 256.
  for (int i = 0; i < 300; ++i) dotted += ".k";
  std::optional<toml::table> deepDotted = test::readTOML(dotted + " = 1}]\n");
  ASSERT_TRUE(deepDotted.has_value());
  EXPECT_FALSE(renderTOML(*deepDotted).has_value());
}

TEST(RenderTOML, RefusesTextThatIsNotUTF8) {
  // The byte 0xff does not occur in UTF-8. The space after it also ends the hex escape, which
  // would otherwise take in the b.
  EXPECT_FALSE(renderTOML(toml::table{{"k", "bad \xff byte"}}).has_value());
  // Keys are checked like values: 0xc3 opens a two-byte character that the end of the string cuts
  // off.
  EXPECT_FALSE(renderTOML(toml::table{{"bad \xc3", 1}}).has_value());
}

}  // namespace
}  // namespace zarmo
