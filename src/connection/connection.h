// The provider connection typed into the page: what the config writer, the model list and the
// import link work on.
#pragma once

#include <string>

namespace zarmo {

struct Connection {
  std::string providerName;
  std::string baseURL;
  std::string model;
  std::string key;
  std::string reasoning;
};

}  // namespace zarmo
