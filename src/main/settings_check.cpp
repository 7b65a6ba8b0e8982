// Checks a brand settings file by the rules start-up applies, for scripts/release.sh: prints the
// brand the program will show, or why start-up would refuse the file (exit status 1).
// Built on the host from the program's own settings code, without the OS layer.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: settings_check FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in.is_open() || in.bad()) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  if (bytes.size() > zarmo::kSettingsReadLimit) {
    std::fprintf(stderr, "%s: larger than %zu bytes\n", argv[1], zarmo::kSettingsReadLimit);
    return 1;
  }
  auto settings = zarmo::decodeSettings(bytes);
  if (!settings) {
    std::fprintf(stderr, "%s: %s\n", argv[1], settings.error().message.c_str());
    return 1;
  }
  const std::string brand =
      settings->brand.empty() ? std::string(zarmo::kDefaultBrand) : settings->brand;
  std::fputs((brand + "\n").c_str(), stdout);
  return 0;
}
