// The system's own text for a Win32 error code, as UTF-8 without its trailing line break.
#pragma once

#include <string>

namespace zarmo::os {

std::string systemErrorText(unsigned long code);

// The text of GetLastError().
std::string lastErrorText();

}  // namespace zarmo::os
