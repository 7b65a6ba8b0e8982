// UTF-8 <-> UTF-16 conversions for the Win32 calls of the Windows layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarmo::os {

std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);

}  // namespace zarmo::os
