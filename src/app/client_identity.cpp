#include "app/client_identity.h"

#include "integration/chatgpt.h"

namespace zarmo {

ClientIdentity codexClientOf(const Request& body, const Context& context) {
  if (body.client == "cli") return clientIdentity(CodexClient::cli);
  return clientIdentity(CodexClient::desktop, chatGPTVersion(context));
}

}  // namespace zarmo
