// The tool-call round trip of the connection check: the turn sent again with a tool forced, and
// what the reply shows about the service. Codex edits files through a freeform `custom` tool
// (raw text input) and runs commands through `function` tools (JSON arguments); a relay that
// translates to another API often drops the first or rewrites it into the second, and Codex then
// chats but cannot edit files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/connection_check.h"

namespace zarmo {

enum class ToolKind { custom, function };

struct ToolProbe {
  ToolKind kind;
  std::string name;
  nlohmann::ordered_json body;  // the turn's request, made to call this tool
};

// What the stream of a forced call held.
enum class ToolAnswer {
  called,     // a call of the forced kind, in the shape Codex reads
  rewritten,  // a call of the other kind, or of the forced kind in the wrong shape
  none        // no tool call at all
};

struct ToolReply {
  ToolProbe probe;
  Verdict verdict;      // of the turn itself: ok, or why it failed
  std::string refusal;  // the failure's message
  ToolAnswer answer;
};

// The line when the request offers no tool to call.
inline constexpr std::string_view kToolsNotOffered = "Codex 对该模型的请求不提供工具，未单独测试工具调用。";

// The custom tool first, then the function tool, of those the turn's body offers. Tools at the top
// level are forced by name in `tool_choice`. The Responses-Lite models get theirs in an
// `additional_tools` input item, grouped in namespaces, and Codex forces none of them: a probe
// there keeps the one tool in its place (its namespace around it) and asks for a call with
// `tool_choice: "required"`, the closest request that makes the service call that tool.
std::vector<ToolProbe> toolProbes(const nlohmann::ordered_json& body);

// Reads the data of each response.output_item.done event; an item of any shape is read without
// failing.
ToolAnswer readToolAnswer(const ToolProbe& probe, const std::vector<std::string>& outputItems);

// The stage's line from the replies of the probes that finished, in probe order; `untested` probes
// after them were cut off by the check's deadline, and the line says so.
ToolStage judgeToolStage(const std::vector<ToolReply>& replies, std::size_t untested = 0);

}  // namespace zarmo
