/*
 * Builds requests that force a tool call and judges from the replies whether a service passes such
 * calls through intact. toolProbes copies the turn's body for a tool of either kind it offers;
 * readToolAnswer later reduces the stream items that came back for a probe to a single ToolAnswer.
 * judgeToolStage then turns the collected replies into one verdict with its text. Nothing here
 * sends a request or keeps state between calls. The judge returns at the first reply that settles
 * the matter, so the order of the replies decides which message is shown.
 */
#include "connection/tool_check.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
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
    // A custom call carries its input as raw text, so a missing or object input counts as
    // rewritten, and so does a well-shaped custom call when a function was forced.
    bool shaped = item.contains("input") && item["input"].is_string();
    return probe.kind == ToolKind::custom && shaped ? ToolAnswer::called : ToolAnswer::rewritten;
  }
  if (type == "function_call") {
    bool shaped = false;
    if (item.contains("arguments") && item["arguments"].is_string()) {
      // The arguments are a string that itself holds JSON. With exceptions off, broken text gives
      // a discarded value that is no object, so "{}" passes while "[1]" or a cut-off string counts
      // as rewritten.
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
  // Searching for an empty string succeeds at position 0, so without the emptiness test a nameless
  // probe would make every refusal look like one about the tool.
  return !name.empty() && text.find(name) != std::string::npos;
}

// A tool of the kind in a list, also inside its namespaces when asked to look there: the tool, and
// the namespace it is in (nullptr at the list's own level).
struct FoundTool {
  const ordered_json* tool = nullptr;
  const ordered_json* space = nullptr;
};

FoundTool findTool(const ordered_json& tools, ToolKind kind, bool inNamespaces) {
  // The result points into `tools`, which must outlive it. The first match wins, and the inner
  // call passes false, so the search goes one namespace deep.
  if (!tools.is_array()) return {};
  for (const ordered_json& tool : tools) {
    if (!tool.is_object()) continue;
    // Requiring a string name here is what lets both probe builders read the name without checking
    // it again.
    if (tool.value("type", "") == wireType(kind) && tool.contains("name") && tool["name"].is_string()) {
      return {.tool = &tool};
    }
    if (inNamespaces && tool.value("type", "") == "namespace" && tool.contains("tools")) {
      FoundTool inner = findTool(tool["tools"], kind, false);
      if (inner.tool != nullptr) return {.tool = inner.tool, .space = &tool};
    }
  }
  return {};
}

std::optional<ToolProbe> topLevelProbe(const ordered_json& body, ToolKind kind) {
  if (!body.contains("tools")) return std::nullopt;
  FoundTool found = findTool(body["tools"], kind, false);
  if (found.tool == nullptr) return std::nullopt;
  std::string name = (*found.tool)["name"].get<std::string>();
  // The copy keeps the full tool list and changes just the choice, for example to
  // {"type":"function","name":"shell"} when that is the first function tool.
  ordered_json forced = body;
  forced["tool_choice"] = {{"type", wireType(kind)}, {"name", name}};
  return ToolProbe{kind, name, std::move(forced)};
}

std::optional<ToolProbe> additionalToolsProbe(const ordered_json& body, ToolKind kind) {
  if (!body.contains("input") || !body["input"].is_array()) return std::nullopt;
  for (std::size_t at = 0; at < body["input"].size(); ++at) {
    const ordered_json& item = body["input"][at];
    if (!item.is_object() || item.value("type", "") != "additional_tools" || !item.contains("tools")) continue;
    FoundTool found = findTool(item["tools"], kind, true);
    if (found.tool == nullptr) continue;
    // The tool is copied before the list around it is narrowed. A namespace is copied as well, so
    // its own fields survive and its list alone shrinks to this tool.
    ordered_json only = *found.tool;
    if (found.space != nullptr) {
      ordered_json space = *found.space;
      space["tools"] = ordered_json::array({std::move(only)});
      only = std::move(space);
    }
    ordered_json probe = body;
    // `item` refers to the caller's body, so the index is used to reach the same item in the copy.
    // With one tool left in this item, "required" points at that tool without naming it.
    probe["input"][at]["tools"] = ordered_json::array({std::move(only)});
    probe["tool_choice"] = "required";
    return ToolProbe{kind, (*found.tool)["name"].get<std::string>(), std::move(probe)};
  }
  return std::nullopt;
}

constexpr std::string_view kCannotEdit = "Codex 可以通过此服务对话，但无法修改文件或运行命令；请联系服务商，或换用原样转发 Responses 请求的服务。";

}  // namespace

std::vector<ToolProbe> toolProbes(const ordered_json& body) {
  std::vector<ToolProbe> probes;
  for (ToolKind kind : {ToolKind::custom, ToolKind::function}) {
    // The input items are tried just when the top level has no tool of this kind, so a kind gives
    // at most one probe and the result holds at most two.
    if (auto probe = topLevelProbe(body, kind)) {
      probes.push_back(std::move(*probe));
    } else if (auto lite = additionalToolsProbe(body, kind)) {
      probes.push_back(std::move(*lite));
    }
  }
  return probes;
}

ToolAnswer readToolAnswer(const ToolProbe& probe, const std::vector<std::string>& outputItems) {
  ToolAnswer answer = ToolAnswer::none;
  for (const std::string& data : outputItems) {
    // An item past the tree limits is no answer Codex could read either.
    if (json::Scan shape = json::scan(data); !shape.wellFormed || shape.values > json::kMaxValues) continue;
    JSON event = JSON::parse(data, nullptr, false);
    if (!event.is_object() || !event.contains("item") || !event["item"].is_object()) continue;
    // One proper call settles the answer whatever surrounds it: a rewritten item followed by a
    // called one still gives called, while a rewritten item followed by none stays rewritten.
    ToolAnswer one = answerOf(probe, event["item"]);
    if (one == ToolAnswer::called) return one;
    if (one == ToolAnswer::rewritten) answer = one;
  }
  return answer;
}

ToolStage judgeToolStage(const std::vector<ToolReply>& replies) {
  // Worked out before the loop because a missing call counts against the service just when another
  // reply did hold a call, and that reply may come later in the list.
  bool anyCalled = std::any_of(replies.begin(), replies.end(),
                               [](const ToolReply& reply) { return reply.answer == ToolAnswer::called; });
  for (const ToolReply& reply : replies) {
    std::string what = reply.probe.kind == ToolKind::custom ? "自由格式工具 " + reply.probe.name + "（custom 类型）"
                                                            : "函数工具 " + reply.probe.name;
    if (reply.verdict != Verdict::ok) {
      // A failed turn is blamed on the service when a custom tool was forced and the refusal
      // speaks of tools. Other failures, such as a timeout, prove nothing about tools, so the
      // stage stays true and says the test was not completed.
      if (reply.probe.kind == ToolKind::custom && mentionsTool(reply)) {
        return {false, "服务拒绝了 Codex 的" + what + "：" + reply.refusal + std::string(kCannotEdit)};
      }
      return {true, "工具调用测试没有完成：" + reply.refusal};
    }
    if (reply.answer == ToolAnswer::rewritten) {
      return {false, "服务改写了 Codex 的" + what + "的调用（返回的不是 Codex 能读的形式）；" + std::string(kCannotEdit)};
    }
    // With custom answering none and function called, the custom tool was dropped. With none from
    // both, the loop ends without a finding and the model's own choice is reported below.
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
