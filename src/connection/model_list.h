// The provider's model list: listModels asks the OpenAI-compatible "/models" endpoint of the base
// URL with the user's key and returns the model IDs, without duplicates and in ascending byte
// order. Nothing else is sent and nothing is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "connection/codex_request.h"
#include "connection/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "os/http_client.h"

namespace zarmo {

inline constexpr std::size_t kModelListLimit = 2 * 1024 * 1024;
// The query's own time limit. A caller that received the query earlier (a server request) gives
// a context with the same limit counted from then.
inline constexpr std::chrono::seconds kModelListTimeout{25};

// The kept IDs' bytes in one buffer and the IDs as views into it, sorted by bytes and without
// duplicates. Move-only: a vector keeps its buffer when moved (a short std::string would not), so
// the views stay valid; a copy would leave them pointing into the original.
struct ModelList {
  std::vector<char> names;
  std::vector<std::string_view> ids;

  ModelList() = default;
  ModelList(ModelList&&) = default;
  ModelList& operator=(ModelList&&) = default;
  ModelList(const ModelList&) = delete;
  ModelList& operator=(const ModelList&) = delete;
};

// Uses only the request's baseURL and key, and speaks as `identity` (relays that admit only Codex's
// clients judge the list by it too). The context ends the query early (the page's request went
// away, or its deadline passed); the query's own limit is kModelListTimeout. Errors carry the
// message for the user; a refusal that names its cause (the key, Codex's clients only, the
// client's version) says so in the connection check's words.
Result<ModelList> listModels(const Context& context, const Connection& connection,
                             const ClientIdentity& identity = clientIdentity(CodexClient::desktop));

// All bytes of the source, reading at most limit + 1; a longer source fails with "响应体过大". A
// read error is returned unchanged. sizeHint (a declared length, say) only sizes the buffer.
Result<std::string> readBounded(os::HTTPBody& source, std::size_t limit, std::size_t sizeHint = 0);

// The model IDs of a model list reply body (empty when it names none), or the shape error
// "上游没有返回标准的模型列表". Reads the body once, building no tree.
Result<ModelList> parseModelList(std::string_view body);

}  // namespace zarmo
