// The JSON body of every POST route: the connection typed into the page and the three step
// selections. Decoded into a fresh record per request, so absent keys leave fields empty/false.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zarmo {

struct Request {
  std::string providerName;
  std::string baseURL;
  std::string model;
  std::string key;
  std::string reasoning;
  bool chatGPT = false;
  bool ccSwitch = false;
  bool configure = false;
};

// Decodes the first JSON value of a body (already cut to the body limit); text after it is not
// read. Fails for an empty body, malformed JSON or a value of the wrong type.
Result<Request> decodeRequest(std::string_view body);

}  // namespace zarmo
