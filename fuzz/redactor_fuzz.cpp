// The redactor on random configs and addresses with a planted secret: whenever the config text
// reads as TOML, its redacted form holds no piece of eight bytes of the secret, in any letter
// case; an address's password and secret query value never survive redactURL, nor the prose
// pass of a redactor that learned the address. Nothing crashes on any input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/redactor.h"
#include "base/toml_nesting.h"
#include "support/secret_pieces.h"

namespace {

// Characters a key or token is made of; no "*", which the masks are made of.
std::string secretFrom(FuzzedDataProvider& input) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  std::string secret;
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(8, 64);
  for (std::size_t i = 0; i < length; ++i) {
    secret += kAlphabet[input.ConsumeIntegralInRange<std::size_t>(0, sizeof kAlphabet - 2)];
  }
  return secret;
}

// One place of a config that holds a secret.
std::string plantedLine(int place, const std::string& s) {
  switch (place) {
    case 0: return "experimental_bearer_token = \"" + s + "\"";
    case 1: return "[mcp_servers.x]\nenv = { GITHUB_PERSONAL_ACCESS_TOKEN = \"" + s + "\" }";
    case 2: return "[model_providers.p]\nhttp_headers = { Authorization = \"Bearer " + s + "\" }";
    case 3: return "API-Key = \"\"\"\n" + s.substr(0, 4) + "\\\n   " + s.substr(4) + "\n\"\"\"";
    case 4: return "base_url = \"https://user:" + s + "@api.example.com/v1\"";
    case 5: return "base_url = \"https://api.example.com/v1?api-key=" + s + "\"";
    case 6: return "[a.headers]\nX = '''\n" + s + "\n'''";
    default: return "client_secret = \"\\u00" + std::to_string(41) + s + "\"";  // escaped spelling
  }
}

// Random text without quotes, so it cannot open a string that swallows the planted place.
std::string fillerFrom(FuzzedDataProvider& input) {
  std::string text = input.ConsumeRandomLengthString(512);
  std::erase_if(text, [](char c) { return c == '"' || c == '\''; });
  return text;
}

void trapOnLeak(const std::string& text, const std::string& secret, const std::string& company) {
  if (!zarmo::test::leakedPiece(text, secret, company).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string secret = secretFrom(input);
  const int place = input.ConsumeIntegralInRange<int>(0, 7);
  const std::string before = fillerFrom(input);
  const std::string after = fillerFrom(input);
  const std::string user = input.ConsumeRandomLengthString(32);
  const std::string host = input.ConsumeRandomLengthString(64);
  const std::string rest = input.ConsumeRemainingBytesAsString();

  // A config: random text around one planted place, the secret also in a comment. Only a text
  // that reads as TOML is held to the property: the secret values of one that does not are unknown.
  const std::string config = before + "\n" + plantedLine(place, secret) + "\n# was " + secret + "\n" + after;
  zarmo::Redactor fromConfig;
  fromConfig.addConfigText(config);
  const std::string shown = fromConfig.redactConfigText(config);
  bool reads = false;
  if (zarmo::tomlNestingWithin(config)) {
    try {
      (void)toml::parse(config);
      reads = true;
    } catch (...) {
    }
  }
  if (reads) trapOnLeak(shown, secret, before + after);

  // An address with the secret as its password or as a secret query value, in random company.
  const bool asPassword = (place & 1) == 0;
  const std::string url = asPassword ? "http://" + user + ":" + secret + "@" + host
                                     : "https://" + host + "?x=1&api-key=" + secret + "&" + rest;
  const std::string company = before + user + host + rest;
  trapOnLeak(zarmo::redactURL(url), secret, company);
  zarmo::Redactor fromURL;
  fromURL.addURL(url);
  trapOnLeak(fromURL.redact(before + " " + url + " " + rest + " " + secret), secret, company);
  (void)fromURL.redact(rest);
  return 0;
}
