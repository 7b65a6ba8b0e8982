/*
 * Turns a stored template into a request. shapeFor picks the template by model, a Filler replaces
 * its "{name}" placeholders in headers and body, and applyEffort and applyKeys then lay the user's
 * choices over the result. The parsed templates are shared by all calls and only read, so each
 * request works on its own copy. configuredRequestKeys gathers what applyKeys adds, and
 * carriedValues lists the same values for redaction, so a setting added to one of the three
 * usually concerns the others.
 */
#include "connection/codex_request.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "connection/connection_check.h"
#include "connection/request_rules.h"
#include "os/os.h"

namespace zarmo {

// The compiled-in capture (generated from codex_request_shapes.json).
std::string_view codexRequestShapes();

namespace {

using nlohmann::ordered_json;

// Parsed on the first call and kept until the program ends, which is why shapeFor may hand out
// references into it. The ordered type keeps members in the order of the capture.
const ordered_json& shapes() {
  static const ordered_json parsed = ordered_json::parse(codexRequestShapes());
  return parsed;
}

// An exact model name wins even when the "*" shape comes earlier, because "*" is only remembered
// while the search goes on. The capture must contain a "*" entry, as the final return relies on
// it.
const ordered_json& shapeFor(std::string_view model) {
  const ordered_json* fallback = nullptr;
  for (const ordered_json& shape : shapes()["shapes"]) {
    for (const ordered_json& name : shape["models"]) {
      if (name.get_ref<const std::string&>() == model) return shape;
      if (name == "*") fallback = &shape;
    }
  }
  return *fallback;
}

std::string architecture() { return os::architectureName() == "arm64" ? "aarch64" : "x86_64"; }

std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UUID of version 7, as Codex draws its IDs: the time in milliseconds, then random bits.
std::string uuidV7(std::string_view random, std::int64_t milliseconds) {
  unsigned char bytes[16] = {};
  // Highest byte first: byte 0 takes the bits from 40 up, byte 5 the lowest eight, so later IDs
  // sort after earlier ones.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(milliseconds >> (8 * (5 - i)));
  // Each byte is taken at its own index, 6 to 15, wrapping round when `random` is shorter; with no
  // random bytes at all these stay zero.
  for (int i = 6; i < 16; ++i) {
    bytes[i] = random.empty() ? 0 : static_cast<unsigned char>(random[static_cast<std::size_t>(i) % random.size()]);
  }
  // The upper half of byte 6 must read 7 (the version) and the top two bits of byte 8 must be 10
  // (the variant): 0xFF becomes 0x7F in the first and 0xBF in the second.
  bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// JSON text of a string without its quotes: what a value looks like inside JSON text.
std::string escaped(std::string_view text) {
  std::string quoted = json::encodeCompact(ordered_json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

// The values for one request. `seed` is only a view, so its bytes must outlive the filler. The
// model is escaped because templates place it inside strings that themselves hold JSON text.
struct Filler {
  std::string_view seed;
  std::int64_t now;
  std::string model;       // escaped
  std::string key;
  std::string userAgent;
  std::string originator;
  std::vector<std::string> ids{};

  // IDs count from 1 and are drawn in order up to the one asked for, so ID n depends on the seed
  // and not on which placeholder comes first. Asking again gives the same ID. With a 32-byte seed,
  // ID 3 starts at 2 * 16 % 32 = 0 and equals ID 1.
  std::string id(std::size_t number) {
    while (ids.size() < number) {
      std::size_t at = seed.empty() ? 0 : (ids.size() * 16) % seed.size();
      ids.push_back(uuidV7(seed.substr(at), now));
    }
    return ids[number - 1];
  }

  std::string value(std::string_view name) {
    if (name == "model") return model;
    if (name == "key") return key;
    if (name == "user_agent") return userAgent;
    if (name == "originator") return originator;
    if (name == "now_ms") return std::to_string(now);
    if (name == "developer_text") return "This is a connection test. Reply with the single word ok.";
    if (name == "user_text") return "ok?";
    // "uuid2" gives the second ID. A number outside 1 to 99, or none, falls through to the unknown
    // names.
    if (name.starts_with("uuid")) {
      std::size_t number = 0;
      for (char c : name.substr(4)) number = number * 10 + static_cast<std::size_t>(c - '0');
      if (number > 0 && number < 100) return id(number);
    }
    // An unknown name goes back in with its braces, so text that merely looks like a placeholder
    // survives unchanged.
    return std::string("{").append(name).append("}");
  }

  // Replaces every "{name}" in one pass, so what is put in is never read again.
  std::string fill(std::string_view text) {
    std::string out;
    while (!text.empty()) {
      std::size_t open = text.find('{');
      std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
      // Without an opening or a closing brace nothing more can be replaced; the rest is appended
      // after the loop.
      if (close == std::string_view::npos) break;
      std::string_view name = text.substr(open + 1, close - open - 1);
      // In {"id":"{uuid1}"} the first brace pairs with the first closing one, and the quotes in
      // between rule the name out. Only that brace is then copied, and the next round finds
      // {uuid1}.
      bool placeholder = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") ==
                                              std::string_view::npos;
      out.append(text.substr(0, open));
      if (!placeholder) {  // a brace of JSON text, say: a placeholder may still follow inside
        out += '{';
        text.remove_prefix(open + 1);
        continue;
      }
      out += value(name);
      text.remove_prefix(close + 1);
    }
    out.append(text);
    return out;
  }

  // Walks arrays and objects to any depth and changes string values only; member names, numbers
  // and booleans stay.
  void fillAll(ordered_json& value) {
    if (value.is_string()) {
      value = fill(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
      for (auto& inner : value) fillAll(inner);
    }
  }
};

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop. `from`
// must not be empty.
void replaceEvery(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The effort the user chose, in place of the catalogue's default: first in `reasoning`, as Codex
// writes it, and in the turn metadata Codex repeats in a header and the body.
void applyEffort(CodexRequest& request, std::string_view effort) {
  if (effort.empty()) return;
  ordered_json& reasoning = request.body["reasoning"];
  // Read before `reasoning` is rebuilt, since the old effort is what the metadata is searched for
  // below.
  std::string old = reasoning.is_object() && reasoning.contains("effort") ? reasoning["effort"].get<std::string>() : "";
  ordered_json updated = {{"effort", effort}};
  if (reasoning.is_object()) {
    for (auto& [name, value] : reasoning.items()) {
      if (name != "effort") updated[name] = value;
    }
  }
  reasoning = std::move(updated);
  if (old.empty()) return;
  // Matches compact JSON text, without a space after the colon: "reasoning_effort":"low" becomes
  // "reasoning_effort":"high".
  std::string from = "\"reasoning_effort\":\"" + old + "\"";
  std::string to = "\"reasoning_effort\":\"" + escaped(effort) + "\"";
  for (auto& [name, value] : request.headers) replaceEvery(value, from, to);
  if (request.body.contains("client_metadata")) {
    for (auto& value : request.body["client_metadata"]) {
      if (value.is_string()) {
        std::string text = value.get<std::string>();
        replaceEvery(text, from, to);
        value = text;
      }
    }
  }
}

// Form-style percent-encoding of a query name or value: unreserved characters as they are.
std::string queryEscaped(std::string_view text) {
  // Works byte by byte: a space becomes %20, not a plus sign, and é in UTF-8 becomes %C3%A9. The
  // unsigned type keeps isalnum and the table index in range for bytes above 127.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A null node, or one that is not a table, gives no pairs, and an entry whose value is not a
// string is skipped.
std::vector<std::pair<std::string, std::string>> stringPairs(const toml::node* node) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (const toml::table* table = node ? node->as_table() : nullptr) {
    for (const auto& [name, value] : *table) {
      if (auto text = value.value<std::string>()) pairs.emplace_back(std::string(name.str()), *text);
    }
  }
  return pairs;
}

// Compares normalized forms; an address that cannot be normalized matches nothing, not even
// itself.
bool sameBaseURL(std::string_view a, std::string_view b) {
  auto left = normalizeURL(std::string(a));
  auto right = normalizeURL(std::string(b));
  return left && right && *left == *right;
}

// The body member after which Codex puts a member it adds, in its own order.
void insertAfter(ordered_json& body, std::string_view after, std::string_view name, ordered_json value) {
  // Rebuilt because an ordered object can only append. An existing `name` is dropped from its old
  // place and so moves, and without an `after` member it goes last.
  ordered_json updated = ordered_json::object();
  for (auto& [member, inner] : body.items()) {
    if (member == name) continue;
    updated[member] = inner;
    if (member == after) updated[std::string(name)] = value;
  }
  if (!updated.contains(name)) updated[std::string(name)] = std::move(value);
  body = std::move(updated);
}

void applyKeys(CodexRequest& request, const RequestKeys& keys) {
  if (!keys.serviceTier.empty()) {
    insertAfter(request.body, "stream", "service_tier", keys.serviceTier == "fast" ? "priority" : keys.serviceTier);
  }
  if (!keys.verbosity.empty()) {
    // Starts from the shape's own `text`, so its other members are kept beside the verbosity.
    ordered_json text = request.body.value("text", ordered_json::object());
    text["verbosity"] = keys.verbosity;
    insertAfter(request.body, "prompt_cache_key", "text", std::move(text));
  }
  if (!keys.summary.empty() && keys.summary != "none") request.body["reasoning"]["summary"] = keys.summary;
  for (const auto& [name, value] : keys.query) {
    // The pairs a=1 and b="x y" give "?a=1&b=x%20y".
    request.query.append(request.query.empty() ? "?" : "&").append(queryEscaped(name)).append("=").append(queryEscaped(value));
  }
  for (const auto& header : keys.headers) request.headers.push_back(header);
}

}  // namespace

RequestKeys configuredRequestKeys(const toml::table& config, const Connection& connection) {
  RequestKeys keys;
  auto providerID = config["model_provider"].value<std::string>();
  const toml::table* provider =
      providerID ? config["model_providers"][*providerID].as_table() : nullptr;
  auto baseURL = provider ? (*provider)["base_url"].value<std::string>() : std::nullopt;
  // Empty keys leave the request as the shape has it.
  if (!baseURL || !sameBaseURL(*baseURL, connection.baseURL)) return keys;
  keys.serviceTier = config["service_tier"].value_or(std::string());
  keys.verbosity = config["model_verbosity"].value_or(std::string());
  keys.summary = config["model_reasoning_summary"].value_or(std::string());
  keys.query = stringPairs(provider->get("query_params"));
  keys.headers = stringPairs(provider->get("http_headers"));
  // Here the table's value names an environment variable, and the header carries that variable's
  // content.
  for (auto& [name, variable] : stringPairs(provider->get("env_http_headers"))) {
    auto value = os::environmentVariable(variable);
    if (value && !value->empty()) keys.headers.emplace_back(name, *value);
  }
  // A header value with a line break would end the header early: such a header is left out.
  std::erase_if(keys.headers, [](const auto& header) {
    // Runs after both sources are gathered, so values from the environment are checked too. A
    // colon is refused in names only, as a value may well hold one.
    return header.first.find_first_of("\r\n:") != std::string::npos ||
           header.second.find_first_of("\r\n") != std::string::npos;
  });
  return keys;
}

// Query values are listed in both forms because an echo may quote either. Any further config value
// that applyKeys sends must be added here, or it would escape redaction.
std::vector<std::string> carriedValues(const RequestKeys& keys) {
  std::vector<std::string> values;
  for (const auto& [name, value] : keys.headers) values.push_back(value);
  for (const auto& [name, value] : keys.query) {
    values.push_back(value);
    values.push_back(queryEscaped(value));
  }
  for (const std::string* value : {&keys.serviceTier, &keys.verbosity, &keys.summary}) {
    if (!value->empty()) values.push_back(*value);
  }
  return values;
}

// Both clients give kCodexVersion after the slash; the desktop app's own version appears only in
// the closing parentheses and in the shown name. `appVersion` has no effect for the CLI.
ClientIdentity clientIdentity(CodexClient client, std::string_view appVersion) {
  std::string core(kCodexVersion);
  std::string system = std::string("(").append(os::systemVersion()).append("; ").append(architecture()).append(")");
  std::string program = "zarmo-codex-installer " + std::string(kVersion);
  if (client == CodexClient::cli) {
    return {.originator = "codex-tui",
            .userAgent = "codex-tui/" + core + " " + system + " unknown (codex-tui; " + core + "; " + program + ")",
            .shownName = "Codex CLI " + core};
  }
  std::string app(appVersion.empty() ? kCodexDesktopAppVersion : appVersion);
  return {.originator = "Codex Desktop",
          .userAgent = "Codex Desktop/" + core + " " + system + " unknown (Codex Desktop; " + app + "; " + program + ")",
          .shownName = "Codex 桌面版 " + app};
}

CodexRequest codexRequest(const Connection& connection, const ClientIdentity& identity, std::string_view seed,
                          const RequestKeys& keys) {
  const ordered_json& shape = shapeFor(connection.model);
  // One filler serves headers and body, so {uuid1} or {now_ms} reads the same in both.
  Filler filler{.seed = seed,
                .now = nowMilliseconds(),
                .model = escaped(connection.model),
                .key = connection.key,
                .userAgent = identity.userAgent,
                .originator = identity.originator};
  CodexRequest request;
  for (const ordered_json& header : shape["headers"]) {
    std::string name = header[0].get<std::string>();
    // The HTTP client offers the compression it decodes itself.
    if (name == "accept-encoding") continue;
    request.headers.emplace_back(std::move(name), filler.fill(header[1].get_ref<const std::string&>()));
  }
  request.body = shape["body"];
  filler.fillAll(request.body);
  // Set again unescaped: the filler put in the escaped form, which would be escaped a second time
  // when the body is written out.
  request.body["model"] = connection.model;
  // Comes after the filling, as it searches the finished text, and before applyKeys, so headers
  // from the user's config are not rewritten.
  applyEffort(request, connection.reasoning);
  applyKeys(request, keys);
  return request;
}

}  // namespace zarmo
