// The report's two forms and its preview: nothing here looks at the machine.
#include <utility>

#include "base/text.h"
#include "base/version.h"
#include "report/report.h"

namespace zarmo {
namespace {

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

ReportItem sample(std::string label, std::string detail, ItemState state = ItemState::ok) {
  return {std::move(label), state, std::move(detail)};
}

}  // namespace

std::string reportText(const Report& report) {
  std::string text = "Codex 安装助手 环境检查 v" + std::string(kVersion);
  if (report.preview) text += "（界面预览：以下均为演示数据）";
  text += "\n";
  for (const ReportSection& section : report.sections) {
    text += "\n【" + section.title + "】\n";
    for (const ReportItem& item : section.items) {
      text += "- " + item.label + " [" + std::string(stateLabel(item.state)) + "] " + item.detail + "\n";
    }
  }
  return text;
}

nlohmann::ordered_json toJSON(const Report& report) {
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const ReportSection& section : report.sections) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const ReportItem& item : section.items) {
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

Report previewReport() {
  using enum ItemState;
  Report report;
  report.preview = true;
  report.sections = {
      {"程序",
       {sample("版本", std::string(kVersion)), sample("系统", "windows · amd64"),
        sample("预览模式", "开启：以下均为演示数据，未检查本机")}},
      {"Codex 目录",
       {sample("位置", "C:\\Users\\演示用户\\.codex（默认位置）"), sample("状态", "存在，可以写入")}},
      {"config.toml",
       {sample("文件", "存在，812 字节"), sample("解析", "可以解析"),
        sample("profile", "未设置，使用顶层设置"),
        sample("当前供应商", "顶层 model_provider = zarmo_installer"),
        sample("模型", "顶层 model = preview-model"),
        sample("推理强度", "顶层 model_reasoning_effort = medium"),
        sample("安装器条目", "已存在，base_url = https://api.example.com/v1"),
        sample("密钥", "已设置 sk-****demo"), sample("profile 文件", "没有 <名称>.config.toml 文件"),
        sample("auth.json", "不存在")}},
      {"备份",
       {sample("备份数量", "2"), sample("最近一次", "20250101T080000.000000000Z，状态 applied"),
        sample("恢复检查", "现在可以恢复最近一次备份")}},
      {"环境变量",
       {sample("OPENAI_API_KEY", "未设置"), sample("OPENAI_BASE_URL", "未设置"),
        sample("CODEX_HOME", "未设置"), sample("HTTPS_PROXY", "未设置"),
        sample("HTTP_PROXY", "未设置"), sample("NO_PROXY", "未设置"),
        sample("服务地址的代理", "https://api.example.com/v1 → 直连（系统未设置代理）")}},
      {"软件",
       {sample("ChatGPT 桌面版", "已安装"), sample("CC Switch", "未安装", attention),
        sample("Codex CLI", "C:\\Users\\演示用户\\AppData\\Roaming\\npm\\codex.cmd；codex-cli 0.0.0"),
        sample("PowerShell 执行策略", "当前用户 RemoteSigned，生效 RemoteSigned")}},
      {"最近一次任务", {sample("任务", "本次运行尚未执行安装任务")}},
  };
  return report;
}

}  // namespace zarmo
