// The one way a text leaves the program for the page, the clipboard or a copied report: a reply
// builds one Redactor, teaches it every secret it knows of (the request's key, the secret values
// of each config.toml it read, the user info and secret query values of each address), and passes
// every text of the reply through it, so a secret seen in one place is hidden in all of them.
//
// What is hidden:
// - a known secret of eight bytes or more wherever any run of eight or more of its bytes appears,
//   in any letter case: the run becomes "****", or the secret's first three and last four
//   characters around "****" when the run is the whole secret and it is twelve ASCII bytes or more;
// - in every URL of a text, the user name and password (to the last "@" of the address, since
//   passwords may hold "/", "?" and "#") and the value of every query or fragment parameter whose
//   name looks secret ("key", "api-key", "token", "sig", ...).
// A secret shorter than eight bytes that a caller names (a key of four bytes or more) is hidden
// where it appears whole; one learned from a config or an address only where it stands, since
// values such as "true" or "info" would otherwise be hidden all over the text, and so few bytes
// tell little.
// Cut a text to length only after redacting it, so no cut splits a secret past recognition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/toml.h"

namespace zarmo {

// A secret as it may be shown: its first three and last four characters around "****" when it is
// twelve ASCII bytes or more, else "****" alone.
std::string maskSecret(std::string_view secret);

// A config key whose value is a secret: its name holds token, key, secret, password, passwd,
// authorization, cookie or credential, in any case, "_" and "-" aside.
bool isSecretName(std::string_view name);

// The address with its user info removed and its secret query and fragment values hidden. The
// whole text is taken as one address, with or without a scheme ("user:pass@host:port" too).
std::string redactURL(std::string_view url);

class Redactor {
 public:
  // Hidden wherever a run of eight or more of its bytes appears; one of four to seven bytes where
  // it appears whole.
  void addSecret(std::string_view secret);

  // The password (and whole user info) and secret query values of an address become secrets.
  void addURL(std::string_view url);

  // Every string value of the document that holds a secret: under a secret-named key, under any
  // "http_headers", "env_http_headers", "headers" or "env" table, and the secrets of every address.
  void addConfig(const toml::table& document);

  // addConfig for the document of a config.toml text; a text that does not parse teaches nothing.
  void addConfigText(std::string_view text);

  // The text with every URL's secrets and every known secret hidden. The time taken grows
  // linearly with the text's length (and the number of short secrets).
  std::string redact(std::string_view text) const;

  // redact(), stopping once the context ends: the whole text is then "****", so nothing is shown
  // unredacted to whoever still reads it.
  std::string redact(std::string_view text, const Context& context) const;

  // A config.toml text as redact() gives it, after each secret value of its document is replaced
  // where it stands (escaped spellings, multi-line strings and their continuation lines included).
  // The document is the text's own parse; a text that does not parse gets redact() alone.
  std::string redactConfigText(std::string_view text) const;

 private:
  void learn(std::string_view secret);  // addSecret for eight bytes or more, else nothing
  std::string redacted(std::string_view text, const Context* context) const;  // null: no end

  std::vector<std::string> secrets_;        // eight bytes or more, as learned
  std::vector<std::string> shortSecrets_;   // four to seven bytes
  std::unordered_set<std::uint64_t> runs_;  // every eight-byte run of them, lower-cased
};

}  // namespace zarmo
