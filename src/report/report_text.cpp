// The report's two forms and its words for state words: nothing here looks at the machine.
#include <utility>

#include "base/text.h"
#include "base/version.h"
#include "report/report.h"

namespace zarmo {
namespace {

// Goes into the JSON, so it stays English whatever stateLabel shows. Without a default case,
// compilers can warn when a new state is missing here; a value matching no case reads as "ok".
std::string_view stateWord(ItemState state) {
  switch (state) {
    case ItemState::attention: return "attention";
    case ItemState::unknown: return "unknown";
    case ItemState::ok: break;
  }
  return "ok";
}

std::string_view stateLabel(ItemState state) {
  switch (state) {
    case ItemState::attention: return "注意";
    case ItemState::unknown: return "无法检查";
    case ItemState::ok: break;
  }
  return "正常";
}

}  // namespace

// An attention item with label A, detail b and system c becomes "- A [注意] b（系统信息：c）". Strings go
// in as they are, so a line break inside one would split its item.
std::string reportText(const Report& report) {
  std::string text = "Codex 安装助手 环境检查 v" + std::string(kVersion);
  if (report.preview) text += "（界面预览：部分为演示数据）";
  text += "\n";
  for (const ReportSection& section : report.sections) {
    text += "\n【" + section.title + "】\n";
    for (const ReportItem& item : section.items) {
      text += "- " + item.label + " [" + std::string(stateLabel(item.state)) + "] " + item.detail;
      if (!item.system.empty()) text += "（系统信息：" + item.system + "）";
      text += "\n";
    }
  }
  return text;
}

// An item's system text is left out of its object but still reaches the caller inside "text".
nlohmann::ordered_json toJSON(const Report& report) {
  // Starting from an explicit array makes a report without sections give [] rather than null.
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const ReportSection& section : report.sections) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const ReportItem& item : section.items) {
      // Each inner pair starts with a string, so the list becomes an object, not an array.
      items.push_back({{"label", item.label}, {"state", stateWord(item.state)}, {"detail", item.detail}});
    }
    sections.push_back({{"title", section.title}, {"items", std::move(items)}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preview"] = report.preview;
  out["sections"] = std::move(sections);
  out["text"] = reportText(report);
  return out;
}

}  // namespace zarmo
