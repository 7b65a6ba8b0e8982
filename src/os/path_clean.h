// Lexical path cleaning under either platform's rule, so both rules can be tested on one machine.
// os::cleanPath() applies the rule of the platform the program runs on.
#pragma once

#include <string>
#include <string_view>

namespace zarmo::os {

std::string cleanPathWithRule(std::string_view path, bool windowsRule);

}  // namespace zarmo::os
