// The page that hands the browser a URL without putting it on a command line: a file that the
// opener can be given by its path, which moves the browser on to the URL.
#pragma once

#include <string>
#include <string_view>

namespace zarmo::os {

// A minimal HTML document whose script replaces the location with the URL (no history entry). The
// URL is written as a JSON string that also escapes <, > and &, so no text of the URL can end the
// script or the string.
std::string redirectPage(std::string_view url);

}  // namespace zarmo::os
