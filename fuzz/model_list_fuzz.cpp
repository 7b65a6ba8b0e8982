// parseModelList on any reply body: no exception escapes, a refusal carries the one message the
// page shows, an accepted list is strictly ascending by bytes with no empty ID, and the result
// equals that of a plain reading through the program's JSON tree (whose reader also takes a lone
// surrogate escape as U+FFFD and a number beyond a double's range as infinite). The JSON scan
// agrees with the tree reader on which texts are well formed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "connection/model_list.h"

namespace {

// The straightforward reading: build the tree, decode it with the usual record rules.
std::optional<std::vector<std::string>> readThroughTree(std::string_view body) {
  auto value = zarmo::json::parseWhole(body);
  if (!value) return std::nullopt;
  std::vector<std::string> ids;
  auto readData = [&ids](const zarmo::json::Value& data) -> zarmo::Status {
    if (data.kind != zarmo::json::Value::Kind::Array) return zarmo::fail("not an array");
    std::vector<std::string> found;
    for (const zarmo::json::Value& entry : data.items) {
      std::string id;
      if (auto read = zarmo::json::ObjectReader().field("id", id).read(entry); !read) return read;
      found.push_back(std::move(id));
    }
    ids = std::move(found);
    return {};
  };
  if (!zarmo::json::ObjectReader().field("data", readData).read(*value)) return std::nullopt;
  std::set<std::string> kept;
  for (auto& id : ids) {
    if (!id.empty() && id.size() <= 256) kept.insert(std::move(id));
  }
  return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The scan reads what the tree reader reads, without the tree; a text past the tree's count of
  // values is the tree's to refuse and the scanner's to read, so the two readings part there.
  zarmo::json::Scan scan = zarmo::json::scan(body);
  if (scan.values > zarmo::json::kMaxValues) return 0;
  if (scan.wellFormed != zarmo::json::parseWhole(body).has_value()) __builtin_trap();
  zarmo::Result<zarmo::ModelList> list = zarmo::parseModelList(body);
  auto expected = readThroughTree(body);
  if (!list) {
    if (list.error().message != "上游没有返回标准的模型列表") __builtin_trap();
    if (expected) __builtin_trap();
    return 0;
  }
  const std::vector<std::string_view>& ids = list->ids;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty()) __builtin_trap();
    if (i > 0 && !(ids[i - 1] < ids[i])) __builtin_trap();
  }
  if (!expected || !std::equal(ids.begin(), ids.end(), expected->begin(), expected->end())) {
    __builtin_trap();
  }
  return 0;
}
