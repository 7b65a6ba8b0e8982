/*
 * Turns a body into a Request in two steps, parsing the JSON and then reading its members by name;
 * the first step to fail gives the error.
 */
#include "app/request.h"

#include "base/json.h"

namespace zarmo {

Result<Request> decodeRequest(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value) return fail(value.error());
  Request request;
  // The strings are the names looked up in the body. Some differ from their fields in case
  // ("chatgpt" fills chatGPT), so renaming a field must leave its string unchanged.
  auto status = json::ObjectReader()
                    .field("providerName", request.providerName)
                    .field("baseURL", request.baseURL)
                    .field("model", request.model)
                    .field("key", request.key)
                    .field("reasoning", request.reasoning)
                    .field("chatgpt", request.chatGPT)
                    .field("ccswitch", request.ccSwitch)
                    .field("configure", request.configure)
                    .field("backup", request.backup)
                    .field("client", request.client)
                    .field("keyThroughOpener", request.keyThroughOpener)
                    .read(*value);
  if (!status) return fail(status.error());
  return request;
}

}  // namespace zarmo
