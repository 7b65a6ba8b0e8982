// The product's version and the CC Switch release it installs. Both are set once, in
// CMakeLists.txt (project VERSION and ZARMO_CCSWITCH_VERSION), and reach the code as the macros
// ZARMO_VERSION and ZARMO_CCSWITCH_VERSION, so that texts can be joined with them at compile time.
#pragma once

#include <string_view>

namespace zarmo {

inline constexpr std::string_view kVersion = ZARMO_VERSION;
inline constexpr std::string_view kCCSwitchVersion = ZARMO_CCSWITCH_VERSION;

}  // namespace zarmo
