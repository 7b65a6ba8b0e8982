// The Codex that the provider routes (the check and the model list) speak as: the one the page's
// `client` names, the desktop app with the version installed on this machine where it is known.
#pragma once

#include "base/context.h"
#include "connection/codex_request.h"
#include "job/request.h"

namespace zarmo {

// The client the page's `client` names: the CLI for "cli", the desktop app otherwise.
CodexClient requestedClient(const Request& body);

// The identity of requestedClient. May wait once per process on the app's detection
// (chatGPTVersion), ended by the context.
ClientIdentity codexClientOf(const Request& body, const Context& context);

}  // namespace zarmo
