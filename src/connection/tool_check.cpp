#include "connection/tool_check.h"

#include <algorithm>

#include "base/text.h"

namespace zarmo {

namespace {

using JSON = nlohmann::json;
using nlohmann::ordered_json;

std::string_view wireType(ToolKind kind) { return kind == ToolKind::custom ? "custom" : "function"; }

// What one output item is: a call of either kind, in Codex's shape or not; nothing else counts.
ToolAnswer answerOf(const ToolProbe& probe, const JSON& item) {
  std::string type = item.value("type", "");
  if (type == "custom_tool_call") {
    bool shaped = item.contains("input") && item["input"].is_string();
    return probe.kind == ToolKind::custom && shaped ? ToolAnswer::called : ToolAnswer::rewritten;
  }
  if (type == "function_call") {
    bool shaped = false;
    if (item.contains("arguments") && item["arguments"].is_string()) {
      JSON arguments = JSON::parse(item["arguments"].get<std::string>(), nullptr, false);
      shaped = arguments.is_object();
    }
    return probe.kind == ToolKind::function && shaped ? ToolAnswer::called : ToolAnswer::rewritten;
  }
  return ToolAnswer::none;
}

bool mentionsTool(const ToolReply& reply) {
  std::string text = reply.refusal;
  for (char& c : text) c = lowerASCII(c);
  for (std::string_view word : {"custom", "tool", "grammar", "工具"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  std::string name = reply.probe.name;
  for (char& c : name) c = lowerASCII(c);
  return !name.empty() && text.find(name) != std::string::npos;
}

constexpr std::string_view kCannotEdit = "Codex 可以通过此服务对话，但无法修改文件或运行命令；请联系服务商，或换用原样转发 Responses 请求的服务。";

}  // namespace

std::vector<ToolProbe> toolProbes(const ordered_json& body) {
  std::vector<ToolProbe> probes;
  if (!body.contains("tools") || !body["tools"].is_array()) return probes;
  for (ToolKind kind : {ToolKind::custom, ToolKind::function}) {
    for (const ordered_json& tool : body["tools"]) {
      if (tool.value("type", "") != wireType(kind) || !tool.contains("name")) continue;
      std::string name = tool["name"].get<std::string>();
      probes.push_back({kind, name, ordered_json{{"type", wireType(kind)}, {"name", name}}});
      break;
    }
  }
  return probes;
}

ToolAnswer readToolAnswer(const ToolProbe& probe, const std::vector<std::string>& outputItems) {
  ToolAnswer answer = ToolAnswer::none;
  for (const std::string& data : outputItems) {
    JSON event = JSON::parse(data, nullptr, false);
    if (!event.is_object() || !event.contains("item") || !event["item"].is_object()) continue;
    ToolAnswer one = answerOf(probe, event["item"]);
    if (one == ToolAnswer::called) return one;
    if (one == ToolAnswer::rewritten) answer = one;
  }
  return answer;
}

ToolStage judgeToolStage(const std::vector<ToolReply>& replies) {
  bool anyCalled = std::any_of(replies.begin(), replies.end(),
                               [](const ToolReply& reply) { return reply.answer == ToolAnswer::called; });
  for (const ToolReply& reply : replies) {
    std::string what = reply.probe.kind == ToolKind::custom ? "补丁工具（custom 类型的 " + reply.probe.name + "）"
                                                            : "函数工具 " + reply.probe.name;
    if (reply.verdict != Verdict::ok) {
      if (reply.probe.kind == ToolKind::custom && mentionsTool(reply)) {
        return {false, "服务拒绝了 Codex 的" + what + "：" + reply.refusal + std::string(kCannotEdit)};
      }
      return {true, "工具调用测试没有完成：" + reply.refusal};
    }
    if (reply.answer == ToolAnswer::rewritten) {
      return {false, "服务改写了 Codex 的" + what + "的调用（返回的不是 Codex 能读的形式）；" + std::string(kCannotEdit)};
    }
    if (reply.answer == ToolAnswer::none && anyCalled) {
      return {false, "服务丢弃了 Codex 的" + what + "（强制调用时没有返回该工具的调用，其他工具正常）；" +
                         std::string(kCannotEdit)};
    }
  }
  if (!anyCalled) {
    return {true, "模型在被要求调用工具时仍以文字回答，无法确认工具调用；这通常是模型本身的选择，不一定是服务的问题。"};
  }
  return {true, "工具调用正常：服务按 Codex 需要的形式返回了工具调用（修改文件和运行命令都依赖它）。"};
}

}  // namespace zarmo
