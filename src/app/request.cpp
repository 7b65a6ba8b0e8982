#include "app/request.h"

#include "base/json.h"

namespace zarmo {

Result<Request> decodeRequest(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return fail(value.error());
  Request request;
  auto status = json::ObjectReader()
                    .field("providerName", request.ProviderName)
                    .field("baseURL", request.BaseURL)
                    .field("model", request.Model)
                    .field("key", request.Key)
                    .field("reasoning", request.Reasoning)
                    .field("chatgpt", request.ChatGPT)
                    .field("ccswitch", request.CCSwitch)
                    .field("configure", request.Configure)
                    .read(*value);
  if (!status) return fail(status.error());
  return request;
}

}  // namespace zarmo
