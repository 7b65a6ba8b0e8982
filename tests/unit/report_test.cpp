// The report's masks: what of a key and of a proxy or service address may be shown.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "report/report.h"

namespace zarmo {
namespace {

TEST(ReportMask, KeysShowAtMostThreeAndFourCharacters) {
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"sk-abcdefghij1234", "已设置 sk-…1234"},
      {"abcdefghijkl", "已设置 abc…ijkl"},         // twelve: the shortest that shows anything
      {"abcdefghijk", "已设置（11 字节，不显示）"},  // eleven
      {"  abcdefghijk  ", "已设置（11 字节，不显示）"},
      {"sk-密钥密钥密钥密钥", "已设置（27 字节，不显示）"},  // never cut inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(describeKey(c.key), c.shown) << c.key;
}

TEST(ReportMask, AddressesLoseTheirUserAndPassword) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://user:pass@proxy:8080", "http://proxy:8080"},
      {"http://user:p@ss@proxy:8080/x?y=z@w", "http://proxy:8080/x?y=z@w"},
      {"user:pass@proxy:8080", "proxy:8080"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"socks5://:secret@[::1]:1080", "socks5://[::1]:1080"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutUserInfo(c.url), c.shown) << c.url;
}

TEST(ReportText, NamesEachItemWithItsState) {
  Report report;
  report.sections = {{"软件", {{"Codex CLI", ItemState::unknown, "未完成", {}}, {"CC Switch", ItemState::attention, "未安装", {}}}}};
  std::string text = reportText(report);
  EXPECT_NE(text.find("【软件】\n- Codex CLI [无法检查] 未完成\n- CC Switch [注意] 未安装\n"), std::string::npos);
  nlohmann::ordered_json json = toJSON(report);
  EXPECT_EQ(json["sections"][0]["items"][0]["state"], "unknown");
  EXPECT_EQ(json["text"], text);
}

}  // namespace
}  // namespace zarmo
