/*
 * Builds a copy of a configuration document in which values off the allow-lists become marks, and
 * counts the comments lost between two texts. planView runs ViewBuilder over the document: build
 * descends table by table with path_ at the current key, and insertShown uses that path both to
 * ask harmless and to find the same place in the current document. renderTOML then turns the copy
 * into text. Comment counting works on raw text, since the parsed tree holds no comments.
 */
#include "connection/plan_view.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/shown_url.h"
#include "connection/toml_writer.h"

namespace zarmo {
namespace {

// Keys whose values say how Codex talks to the model, never who the user is.
constexpr std::array<std::string_view, 13> kHarmlessSettings = {
    "model", "model_provider", "model_reasoning_effort", "model_reasoning_summary", "model_verbosity",
    "model_supports_reasoning_summaries", "approval_policy", "sandbox_mode", "profile", "service_tier",
    "forced_login_method", "preferred_auth_method", "disable_response_storage"};
constexpr std::array<std::string_view, 9> kHarmlessProviderKeys = {
    "name", "wire_api", "env_key", "requires_openai_auth", "supports_websockets", "request_max_retries",
    "stream_max_retries", "stream_idle_timeout_ms", "base_url"};

bool listed(std::string_view key, const auto& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether the value at path (table names, then the key) may be shown.
bool harmless(const std::vector<std::string_view>& path) {
  if (path.size() == 1) return listed(path[0], kHarmlessSettings);
  // Three parts mean a key inside a named entry: model_providers, x, wire_api is looked up, while
  // a key in a table below x has four parts and stays hidden.
  if (path.size() != 3) return false;
  if (path[0] == "model_providers") return listed(path[2], kHarmlessProviderKeys);
  if (path[0] == "profiles") return listed(path[2], kHarmlessSettings);
  return false;
}

bool sameNode(const toml::node& a, const toml::node& b) {
  // Equal types make the unchecked dereferences below valid. An integer 1 and a float 1.0
  // therefore count as different.
  if (a.type() != b.type()) return false;
  if (const toml::table* table = a.as_table()) return *table == *b.as_table();
  if (const toml::array* array = a.as_array()) return *array == *b.as_array();
  return a.visit([&b](const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (toml::is_value<Value>) {
      return value == *b.as<typename Value::value_type>();
    } else {
      // visit compiles the lambda for tables and arrays too, which have no value_type; both have
      // returned above, so this branch only satisfies the compiler.
      return false;
    }
  });
}

class ViewBuilder {
 public:
  explicit ViewBuilder(const toml::table* current) : current_(current) {}

  toml::table build(const toml::table& table) {
    toml::table view;
    for (const auto& [key, node] : table) {
      // The views in path_ point into the document's own keys, so the document must outlive the
      // walk. Each push needs its pop below, or later lookups would start from a wrong path.
      path_.push_back(key.str());
      // An inline table is shown as a table, as the written form has it, so that the form alone
      // never reads as a change.
      if (const toml::table* inner = node.as_table()) {
        view.insert(key, build(*inner));
      } else {
        insertShown(view, key, node);
      }
      path_.pop_back();
    }
    return view;
  }

 private:
  void insertShown(toml::table& view, const toml::key& key, const toml::node& node) {
    // A listed key that holds an array is hidden too: the lists vouch for plain values.
    if (harmless(path_) && !node.is_table() && !node.is_array()) {
      if (path_.back() == "base_url" && node.is_string()) {
        view.insert(key, shownURL(*node.value<std::string>()));
      } else {
        node.visit([&](const auto& value) { view.insert(key, value); });
      }
      return;
    }
    const toml::node* before = currentNode();
    // A key absent from the current file gets the plain mark; its new line already shows in a
    // diff.
    bool changed = before != nullptr && !sameNode(*before, node);
    view.insert(key, std::string(changed ? kHiddenChangedValue : kHiddenValue));
  }

  const toml::node* currentNode() const {
    const toml::node* at = current_;
    for (std::string_view key : path_) {
      // A missing key or a non-table on the way makes the result null, and it stays null for the
      // rest of the path.
      const toml::table* table = at != nullptr ? at->as_table() : nullptr;
      at = table != nullptr ? table->get(key) : nullptr;
    }
    return at;
  }

  const toml::table* current_;
  std::vector<std::string_view> path_;
};

// Every comment of a TOML text, from "#" to the end of its line, outside strings.
std::vector<std::string_view> comments(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  auto skipTo = [&](std::string_view close, bool escapes) {
    while (i < text.size() && !text.substr(i).starts_with(close)) {
      if (close.size() == 1 && text[i] == '\n') return;  // a one-line string ends with its line
      // A backslash takes the next character with it, so the inner quote of "a\"#b" does not close
      // the string. This may step past the end; the loops compare i with the size before reading.
      i += escapes && text[i] == '\\' ? 2 : 1;
    }
    i += close.size();
  };
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // The triple quotes must be tested before the single ones, or """ would read as an empty
    // string followed by a new opening quote.
    if (rest.starts_with("\"\"\"")) {
      i += 3;
      skipTo("\"\"\"", true);
    } else if (rest.starts_with("'''")) {
      i += 3;
      skipTo("'''", false);
    } else if (rest[0] == '"') {
      ++i;
      skipTo("\"", true);
    } else if (rest[0] == '\'') {
      ++i;
      skipTo("'", false);
    } else if (rest[0] == '#') {
      std::size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      found.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace

Result<std::string> planView(const toml::table& document, const toml::table* current) {
  return renderTOML(ViewBuilder(current).build(document));
}

std::size_t removedComments(std::string_view before, std::string_view after) {
  std::map<std::string_view, std::size_t> kept;
  // Occurrences are counted, not just noted: with "# a" twice before and once after, the first
  // match uses up the count and the second adds 1 to removed.
  for (std::string_view comment : comments(after)) ++kept[comment];
  std::size_t removed = 0;
  for (std::string_view comment : comments(before)) {
    auto it = kept.find(comment);
    if (it != kept.end() && it->second > 0) {
      --it->second;
    } else {
      ++removed;
    }
  }
  return removed;
}

}  // namespace zarmo
