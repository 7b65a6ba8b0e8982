/*
 * Maps the request's `client` word to the identity the provider routes speak as; only the desktop
 * branch calls chatGPTVersion, so "cli" never waits on it.
 */
#include "app/client_identity.h"

#include "integration/chatgpt.h"

namespace zarmo {

CodexClient requestedClient(const Request& body) {
  return body.client == "cli" ? CodexClient::cli : CodexClient::desktop;
}

ClientIdentity codexClientOf(const Request& body, const Context& context) {
  CodexClient client = requestedClient(body);
  if (client == CodexClient::cli) return clientIdentity(client);
  return clientIdentity(client, chatGPTVersion(context));
}

}  // namespace zarmo
