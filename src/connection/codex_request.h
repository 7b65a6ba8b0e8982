// The first request Codex sends for a model, rebuilt from the shapes captured from the pinned Codex
// CLI (codex_request_shapes.json, written by scripts/capture-codex-shapes.mjs and compiled in):
// the same headers, body members, tool types with their formats and input item types, with tiny
// contents and fresh IDs of the same forms, speaking as the client the user runs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/toml.h"
#include "connection/connection.h"

namespace zarmo {

// Which Codex the request speaks as. Relays admit some clients and not others, so the check
// speaks as the one the user will run: the desktop app unless the user says otherwise.
enum class CodexClient { desktop, cli };

struct ClientIdentity {
  std::string originator;
  std::string userAgent;
  std::string shownName;  // for the user: "Codex 桌面版 <version>" or "Codex CLI <version>"
};

// The desktop app's version for the identity when this machine's cannot be read (no Microsoft
// Store, the app not installed, its detection failed). It is not read from any installed app: it
// is a version in the form the app sends, which relays that bound the version accept, and the
// newest this program knows of; it moves when a newer desktop release is known.
inline constexpr std::string_view kCodexDesktopAppVersion = "26.1210.0";

// The identity of `client` on this system; `appVersion` is the installed desktop app's version
// where it is known (empty: kCodexDesktopAppVersion).
ClientIdentity clientIdentity(CodexClient client, std::string_view appVersion = {});

struct CodexRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::ordered_json body;
  std::string query;  // "?…" after "/responses", or empty
};

// The keys of the user's config.toml that change Codex's request, as the request carries them.
struct RequestKeys {
  std::string serviceTier;  // the body's service_tier ("fast" in the config goes as "priority")
  std::string verbosity;    // model_verbosity: text.verbosity
  std::string summary;      // model_reasoning_summary: reasoning.summary
  std::vector<std::pair<std::string, std::string>> query;    // the provider's query_params
  std::vector<std::pair<std::string, std::string>> headers;  // its http_headers, and env_http_headers
                                                              // whose variable is set
};

// The keys of `config` (a parsed config.toml) when its active provider (model_provider) has the
// connection's base URL: the check is then about the provider Codex will use, and Codex applies
// them. Nothing otherwise, and nothing from a value of the wrong type.
RequestKeys configuredRequestKeys(const toml::table& config, const Connection& connection);

// Every value of the user's config that the request carries (header values, query values as
// they are and as sent, and the body's service tier, verbosity and summary), for redacting what a
// provider echoes. The key is the connection's; the model and effort are the page's own fields,
// and the rest of the request is Codex's fixed texts and IDs drawn for it.
std::vector<std::string> carriedValues(const RequestKeys& keys);

// Codex's first request for the connection's model (the shape of a name the catalogue does not
// know for any other), with the connection's key and reasoning effort and the config's keys.
// `seed` supplies the random IDs (at least 16 bytes per ID; shorter seeds repeat).
CodexRequest codexRequest(const Connection& connection, const ClientIdentity& identity, std::string_view seed,
                          const RequestKeys& keys = {});

}  // namespace zarmo
