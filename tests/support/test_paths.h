// Paths of the built program and the fake outside program, fixed by the build.
#pragma once

namespace zarmo::test {

inline constexpr const char* kProgram = ZARMO_PROGRAM;
inline constexpr const char* kFakeProgram = ZARMO_FAKE_PROGRAM;
inline constexpr const char* kConfigDriver = ZARMO_CONFIG_DRIVER;
inline constexpr const char* kSourceDir = ZARMO_SOURCE_DIR;

}  // namespace zarmo::test
