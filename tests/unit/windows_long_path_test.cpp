#include "os/windows_long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace zarmo::os {
namespace {

// A path of exactly `units` UTF-16 units: the head, then "x" characters.
std::string pathOf(std::string head, std::size_t units) {
  head.resize(units, 'x');
  return head;
}

TEST(WindowsLongPath, LongAbsolutePathsTakeTheLongFormCleaned) {
  const std::string deep = pathOf("C:\\Users\\a\\", 300);
  const std::string folder(240, 'f');
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      // Below the limit nothing changes, not even separators.
      {pathOf("C:\\a/", kLongPathFrom - 1), pathOf("C:\\a/", kLongPathFrom - 1)},
      {pathOf("C:\\a\\", kLongPathFrom), "\\\\?\\" + pathOf("C:\\a\\", kLongPathFrom)},
      {deep, "\\\\?\\" + deep},
      {"d:/" + folder + "/./sub//..\\file.toml", "\\\\?\\d:\\" + folder + "\\file.toml"},
      {"\\\\server\\share\\" + folder, "\\\\?\\UNC\\server\\share\\" + folder},
      {"//server/share/" + folder + "/x", "\\\\?\\UNC\\server\\share\\" + folder + "\\x"},
      // Already in a long or device form, or not absolute: left to Windows as it is.
      {"\\\\?\\" + deep, "\\\\?\\" + deep},
      {"\\\\?\\UNC\\server\\share\\" + folder, "\\\\?\\UNC\\server\\share\\" + folder},
      {"\\\\.\\pipe\\" + folder, "\\\\.\\pipe\\" + folder},
      {"relative\\" + folder + "\\..\\x", "relative\\" + folder + "\\..\\x"},
      {"C:" + folder + "\\x", "C:" + folder + "\\x"},
      {"\\" + folder + "\\x", "\\" + folder + "\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longPathForm(c.path), c.expected) << c.path;
  }
}

// The limit counts UTF-16 units, not bytes: 120 Chinese characters are 360 bytes but 120 units.
TEST(WindowsLongPath, CountsUTF16Units) {
  std::string chinese = "C:\\";
  for (int i = 0; i < 120; ++i) chinese += "张";
  EXPECT_EQ(longPathForm(chinese), chinese);
  std::string emoji = "C:\\";
  for (int i = 0; i < 123; ++i) emoji += "\xF0\x9F\x98\x80";  // two units each: 249 in all
  EXPECT_EQ(longPathForm(emoji), "\\\\?\\" + emoji);
}

}  // namespace
}  // namespace zarmo::os
