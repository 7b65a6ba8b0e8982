/*
 * Builds an import link from a connection's name, base URL, key, model and reasoning. The
 * connection is first rendered as a TOML document, whose Base64 text becomes one parameter among
 * plain copies of the same fields. The names and values are then form-encoded and joined into the
 * query. The only failure passed on is the TOML writer's, before any of the link is built.
 */
#include "connection/deep_link.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "connection/toml_writer.h"

namespace zarmo {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Standard alphabet, padded with "=", no line breaks.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes gives four characters. "Hi" has n = 2 and group 0x486900,
  // whose first three six-bit pieces 18, 6 and 36 give "SGk"; the fourth lies past n and becomes
  // "=".
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Without the unsigned cast, a byte above 0x7F could sign-extend and overwrite the bytes
      // already in group.
      group = (group << 8) | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
    }
  }
  return out;
}

// Letters, digits and "-_.~" stand as they are, a space becomes "+", every other byte "%XX".
void appendFormEncoded(std::string& out, std::string_view text) {
  for (char c : text) {
    auto b = static_cast<std::uint8_t>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Base64's own "+" must go out as "%2B", since a bare "+" stands for a space here.
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0x0F]);
    }
  }
}

// The connection in the shape of Codex's configuration.
toml::table configDocument(const Connection& connection) {
  toml::table custom{{"name", connection.providerName},
                     {"base_url", connection.baseURL},
                     {"wire_api", "responses"},
                     {"supports_websockets", false},
                     {"experimental_bearer_token", connection.key}};
  toml::table providers{{"custom", std::move(custom)}};
  toml::table document{{"model_provider", "custom"},
                       {"model", connection.model},
                       {"model_providers", std::move(providers)}};
  // An empty reasoning leaves the member out instead of writing an empty string.
  if (!connection.reasoning.empty()) document.insert("model_reasoning_effort", connection.reasoning);
  return document;
}

}  // namespace

Result<std::string> deepLink(const Connection& connection) {
  Result<std::string> config = renderTOML(configDocument(connection));
  if (!config) return fail(config.error());
  // The loop below writes these in the order given and doesn't sort, so a new entry has to be
  // placed by hand and the array size raised.
  const std::array<std::pair<std::string_view, std::string>, 10> parameters{{
      {"apiFormat", "openai_responses"},
      {"apiKey", connection.key},
      {"app", "codex"},
      {"config", base64(*config)},
      {"configFormat", "toml"},
      {"enabled", "true"},
      {"endpoint", connection.baseURL},
      {"model", connection.model},
      {"name", connection.providerName},
      {"resource", "provider"},
  }};
  std::string link = "ccswitch://v1/import?";
  for (const auto& [name, value] : parameters) {
    if (name != parameters.front().first) link.push_back('&');
    appendFormEncoded(link, name);
    link.push_back('=');
    appendFormEncoded(link, value);
  }
  return link;
}

}  // namespace zarmo
