/*
 * Wraps the URL in a fixed script; appendString writes the quotes too, so location.replace( has
 * none.
 */
#include "os/redirect_page.h"

#include "base/json.h"

namespace zarmo::os {

std::string redirectPage(std::string_view url) {
  std::string page =
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<script>location.replace(";
  json::appendString(page, url);
  page += ");</script>\n";
  return page;
}

}  // namespace zarmo::os
