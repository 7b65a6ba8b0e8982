/*
 * Checks the text of a config.toml for faults that keep Codex from using it, and returns them as
 * messages with positions where known. lintConfig first rules out text that cannot be parsed, in
 * which case that single problem is the whole result. Otherwise it walks the parsed tree and
 * collects findings on the legacy key, the provider tables and the chosen provider. The advice in
 * a message depends on whether the entry is this program's own, which a new write mends, or one
 * the user must edit by hand.
 */
#include "doctor/config_lint.h"

#include <algorithm>

#include "base/text.h"
#include "base/toml.h"
#include "base/toml_nesting.h"
#include "connection/config_writer.h"

namespace zarmo {
namespace {

// Provider IDs Codex keeps for its own providers: a table under one of them is refused, and
// `model_provider` may name one without a table.
constexpr std::string_view kReservedProviders[] = {"openai", "ollama", "lmstudio"};

// The comparison is exact, so "openai" is reserved while "OpenAI" is not.
bool reserved(std::string_view id) {
  return std::find(std::begin(kReservedProviders), std::end(kReservedProviders), id) != std::end(kReservedProviders);
}

// What the program's own write mends: its provider entry and the legacy key.
constexpr std::string_view kMendByWrite = "在本页重新写入连接即可修正（可先“查看将写入的改动”）。";

ConfigProblem at(const toml::source_region& where, std::string message) {
  ConfigProblem problem{.message = std::move(message)};
  // Source lines count from 1, so 0 means the node has no position; line and column then both stay
  // empty.
  if (where.begin.line != 0) {
    problem.line = static_cast<int>(where.begin.line);
    problem.column = static_cast<int>(where.begin.column);
  }
  return problem;
}

// The line of the text, 1-based, or nothing.
std::string_view lineOf(std::string_view text, std::size_t number) {
  for (std::size_t current = 1; current < number; ++current) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

ConfigProblem parseProblem(std::string_view text, const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  std::string_view line = lineOf(text, begin.line);
  std::string message = "config.toml 第 " + std::to_string(begin.line) + " 行第 " + std::to_string(begin.column) +
                        " 列不是有效的 TOML：" + toValidUTF8(cutUTF8(std::string(error.description()), 200));
  // The commonest fault on Windows: a path in double quotes whose backslashes start escapes.
  if (line.find('\\') != std::string_view::npos && line.find('"') != std::string_view::npos) {
    message += "。这一行的 Windows 路径里的反斜杠 \\ 需要写成 \\\\，或把路径放进单引号 '…' 中";
  }
  message += "。";
  return at(error.source(), std::move(message));
}

}  // namespace

std::vector<ConfigProblem> lintConfig(std::string_view text) {
  std::vector<ConfigProblem> problems;
  // Depth is tested on the raw text first, so text nested too deeply is reported without a
  // position and never reaches toml::parse.
  if (!tomlNestingWithin(text)) {
    problems.push_back({.message = "config.toml 的嵌套层数过深，无法解析。"});
    return problems;
  }
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    problems.push_back(parseProblem(text, error));
    return problems;
  } catch (...) {
    problems.push_back({.message = "config.toml 无法解析。"});
    return problems;
  }

  if (const toml::node* profile = document.get("profile")) {
    problems.push_back(at(profile->source(), "顶层的 profile 键已不再被 Codex 支持。" + std::string(kMendByWrite)));
  }
  // Null both when the key is absent and when it is not a table; the check of the chosen provider
  // below relies on that as well.
  const toml::table* providers = document["model_providers"].as_table();
  if (providers != nullptr) {
    for (const auto& [key, node] : *providers) {
      const std::string id(key.str());
      const bool ours = id == kInstallerProvider;
      const std::string mend = ours ? std::string(kMendByWrite) : "请手动修改这一项。";
      if (reserved(id)) {
        problems.push_back(at(key.source(), "model_providers 中的 " + id + " 是 Codex 内置服务的保留名称，不能自定义；请给这个服务换一个名称。"));
        // A reserved ID yields this one finding; the name and wire_api of its table are not
        // examined, since the table has to be renamed first.
        continue;
      }
      const toml::table* provider = node.as_table();
      if (provider == nullptr) continue;
      const toml::node* name = provider->get("name");
      // A name that is not a string is treated like a missing one, and the trim below makes a name
      // of blanks count as missing too.
      const std::string* nameText = name && name->as_string() ? &name->as_string()->get() : nullptr;
      if (nameText == nullptr || trimSpace(*nameText).empty()) {
        problems.push_back(at(key.source(), "服务 " + id + " 缺少 name（显示名称）。" + mend));
      }
      if (const toml::node* wire = provider->get("wire_api"); wire && wire->value<std::string>() == "chat") {
        problems.push_back(at(wire->source(), "服务 " + id + " 的 wire_api = \"chat\" 已不再被 Codex 支持，需要改为 \"responses\"。" + mend));
      }
    }
  }
  if (const toml::node* chosen = document.get("model_provider")) {
    // An ID that is not a string is passed over. Without any model_providers table, "foo" is
    // reported, while "ollama" is accepted because a reserved ID needs no table.
    if (auto id = chosen->value<std::string>(); id && !reserved(*id) && (providers == nullptr || !providers->contains(*id))) {
      problems.push_back(at(chosen->source(), "model_provider 指定的服务 " + *id + " 在 model_providers 中不存在。" +
                                                  std::string(*id == kInstallerProvider ? kMendByWrite : "请改正名称，或在本页写入连接。")));
    }
  }
  return problems;
}

}  // namespace zarmo
