// The report's two forms: the text for copying and the API's JSON.
#include <gtest/gtest.h>

#include <string>

#include "report/report.h"

namespace zarmo {
namespace {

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
