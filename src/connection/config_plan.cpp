#include "connection/config_plan.h"

#include <algorithm>
#include <vector>

#include "base/line_diff.h"
#include "base/text.h"
#include "connection/config_writer.h"
#include "connection/request_rules.h"

namespace zarmo {
namespace {

constexpr std::string_view kHidden = "****";
constexpr std::string_view kKeyName = "experimental_bearer_token";

// Every known key replaced by its masked form; then, on any line that names the key and still
// shows no mask (a key written with escapes, say), all after its "=" is hidden, so no key reaches
// the page in any spelling.
std::string hideKeys(std::string text, std::vector<std::string> keys) {
  // Longer keys first, so a key inside another is not masked in pieces.
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& key : keys) {
    replaceAll(text, key, maskKey(key));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    std::size_t name = line.find(kKeyName);
    std::size_t equals = name == std::string_view::npos ? name : line.find('=', name);
    if (equals != std::string_view::npos && line.find(kHidden) == std::string_view::npos) {
      // Whatever follows the key's "=" on its line goes, an inline table's rest included.
      out.append(line.substr(0, equals + 1));
      out += " '";
      out += kHidden;
      out += "'";
    } else {
      out.append(line);
    }
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string maskKey(std::string_view key) {
  auto ends = showableEnds(key);
  if (!ends) return std::string(kHidden);
  return std::string(ends->head) + std::string(kHidden) + std::string(ends->tail);
}

Result<ConfigPlan> planConfig(const std::string& configDir, Connection connection) {
  if (auto status = validateRequest(connection); !status) return fail(status.error());
  auto preview = previewConfig(configDir, connection);
  if (!preview) return fail(preview.error());
  std::vector<std::string> keys = std::move(preview->storedKeys);
  keys.push_back(connection.key);

  ConfigPlan plan;
  plan.existed = preview->current.has_value();
  plan.changed = !preview->current || *preview->current != preview->next;
  plan.layoutKept = preview->layoutKept;
  plan.diff = unifiedDiff(hideKeys(preview->current.value_or(""), keys),
                          hideKeys(preview->next, keys),
                          plan.existed ? "config.toml（当前）" : "config.toml（尚不存在）",
                          "config.toml（写入后）");
  if (preview->changes.legacyProfileRemoved) {
    plan.notes.push_back("移除顶层 profile 设置：" + std::string(kLegacyProfileReason) + "。");
  }
  if (auto warning = providerNameWarning(connection)) plan.notes.push_back(std::string(*warning) + "。");
  return plan;
}

}  // namespace zarmo
