// TOML text as the program reads it from disk: measured against the nesting bound first, then read.
// Any document the reader accepts, once written, reads back to the same tree, and writing that tree
// again gives the same text. The writer may refuse only a tree nested deeper than it handles. The
// measure never says a document is shallower than the tree the reader builds from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/toml_nesting.h"
#include "connection/toml_writer.h"
#include "support/toml_tree.h"

namespace {

// Depth of the deepest value, counting the values of the top-level table as depth 1.
int depth(const toml::node& node) {
  int deepest = 0;
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, child] : *table) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  if (const toml::array* array = node.as_array()) {
    for (const toml::node& child : *array) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!zarmo::tomlNestingWithin(text)) return 0;  // refused before the reader sees it
  std::optional<toml::table> document = zarmo::test::readTOML(text);
  if (!document) return 0;
  // A small bound finds a measure that falls short far sooner than the real one would.
  constexpr std::size_t kSmallBound = 6;
  if (zarmo::tomlNestingWithin(text, kSmallBound) &&
      static_cast<std::size_t>(depth(*document) - 1) > kSmallBound) {
    __builtin_trap();
  }
  zarmo::Result<std::string> written = zarmo::renderTOML(*document);
  if (!written) {
    if (depth(*document) - 1 <= TOML_MAX_NESTED_VALUES) __builtin_trap();
    return 0;
  }
  std::optional<toml::table> back = zarmo::test::readTOML(*written);
  if (!back || !zarmo::test::sameTree(*document, *back)) __builtin_trap();
  zarmo::Result<std::string> again = zarmo::renderTOML(*back);
  if (!again || *again != *written) __builtin_trap();
  return 0;
}
