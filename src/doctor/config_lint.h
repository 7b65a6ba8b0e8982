// Judging config.toml as Codex 0.177.3 does when it starts: a TOML error (with its line and
// column), a legacy top-level `profile` key, `wire_api = "chat"`, a `model_provider` that names no
// provider, a provider table under an ID reserved for Codex's built-ins, and a provider without a
// name. Each of these stops the Codex CLI at start, while the desktop app's engine falls back to
// its built-in defaults and silently ignores the user's relay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarmo {

inline constexpr std::string_view kLintCLIEffect = "Codex 命令行无法启动";
inline constexpr std::string_view kLintDesktopEffect =
    "桌面版会忽略此配置，改用内置默认设置（OpenAI 登录），你的中转服务不会被使用";

struct ConfigProblem {
  std::optional<int> line{};
  std::optional<int> column{};
  std::string message{};  // what is wrong and how to mend it, in the user's words
};

// The problems of a config.toml text; none for a text Codex starts with (an empty one too).
std::vector<ConfigProblem> lintConfig(std::string_view text);

}  // namespace zarmo
