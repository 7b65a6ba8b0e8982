// Reading the environment report's JSON in tests: one item by section and label, and a table of
// expected items.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarmo::test {

// {state, detail} of the item; {"<none>", ""} when there is none.
inline std::pair<std::string, std::string> reportItem(const nlohmann::json& report,
                                                      std::string_view section,
                                                      std::string_view label) {
  if (!report.is_object()) return {"<no report>", ""};
  for (const nlohmann::json& s : report["sections"]) {
    if (s["title"] != section) continue;
    for (const nlohmann::json& i : s["items"]) {
      if (i["label"] == label) return {i["state"], i["detail"]};
    }
  }
  return {"<none>", ""};
}

// The variables the report reads that a test machine may have set; each test sets its own.
inline constexpr const char* kReportVariables[] = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "HTTPS_PROXY", "https_proxy",
    "HTTP_PROXY",     "http_proxy",      "NO_PROXY",    "no_proxy"};

struct ExpectedItem {
  const char* section;
  const char* label;
  const char* state;  // "ok", "attention" or "unknown"
  const char* part;   // a piece of the detail
};

inline void expectItem(const nlohmann::json& report, const ExpectedItem& e) {
  auto [state, detail] = reportItem(report, e.section, e.label);
  EXPECT_EQ(state, e.state) << e.section << "/" << e.label << ": " << detail;
  EXPECT_NE(detail.find(e.part), std::string::npos) << e.section << "/" << e.label << ": " << detail;
}

inline void expectItems(const nlohmann::json& report, std::initializer_list<ExpectedItem> items) {
  for (const ExpectedItem& e : items) expectItem(report, e);
}

}  // namespace zarmo::test
