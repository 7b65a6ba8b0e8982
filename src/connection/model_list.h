// The provider's model list: listModels asks the OpenAI-compatible "/models" endpoint of the base
// URL with the user's key and returns the model IDs, without duplicates and in ascending byte
// order. Nothing else is sent and nothing is stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "os/http_client.h"

namespace zarmo {

inline constexpr std::size_t kModelListLimit = 2 * 1024 * 1024;

// Uses only the request's baseURL and key. The context ends the query early (the page's request
// went away); the query's own limit is 25 seconds. Errors carry the message for the user.
Result<std::vector<std::string>> listModels(const Context& context, const Connection& connection);

// All bytes of the source, reading at most limit + 1; a longer source fails with "响应体过大". A
// read error is returned unchanged.
Result<std::string> readBounded(os::HTTPBody& source, std::size_t limit);

// The model IDs of a model list reply body, deduplicated and sorted by bytes (empty when it
// names none), or "上游没有返回标准的模型列表" when the body does not have that shape.
Result<std::vector<std::string>> parseModelList(std::string_view body);

}  // namespace zarmo
