// parseModelList on any reply body: no exception escapes, a refusal carries the one message the
// page shows, and an accepted list is strictly ascending by bytes with no empty ID.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connection/model_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  zarmo::Result<std::vector<std::string>> ids = zarmo::parseModelList(body);
  if (!ids) {
    if (ids.error().message != "上游没有返回标准的模型列表") __builtin_trap();
    return 0;
  }
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i].empty()) __builtin_trap();
    if (i > 0 && !((*ids)[i - 1] < (*ids)[i])) __builtin_trap();
  }
  return 0;
}
