// The ChatGPT desktop app of the Microsoft Store (package OpenAI.Codex of publisher family
// 2p2nqsd0c76g0): make sure it is installed for the current user, and start it. Both recognise the
// app by package name and package family name together.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace zarmo {

struct ChatGPTInstallOptions {
  std::chrono::steady_clock::duration wingetTimeout = std::chrono::seconds(1200);
};

// Detects the app; when missing installs it with winget.exe from the msstore source, or opens the
// Store page when winget.exe is missing or failed. Every error is one of four fixed messages for
// the user; winget.exe's own error never reaches them.
Status installChatGPT(const ChatGPTInstallOptions& options = {});

// The install step's detection, for showing to the user: a failed run is unknown, never missing.
enum class Presence { installed, missing, unknown };

// The detection, ended by the context (its deadline or its cancellation); nullopt where there is
// no Microsoft Store (nothing runs there).
std::optional<Presence> detectChatGPT(const Context& context);

// The installed app's version, for the connection check's desktop identity: what the last
// detection of this process read (the install step's, the report's), else one detection run now,
// within kAppVersionDetection and the context, whose answer is kept for the process's life, so the
// check waits on PowerShell at most once. Empty where it is unknown: no Microsoft Store, the app
// missing, or a failed run.
inline constexpr auto kAppVersionDetection = std::chrono::seconds(4);
std::string chatGPTVersion(const Context& context);

// Starts the installed app through explorer.exe. Returns the PowerShell run's error unchanged.
Status launchChatGPT();

// Opens ChatGPT for the user: the Store app where the Microsoft Store exists (launchChatGPT),
// elsewhere ChatGPT on the web through the desktop's URL opener, whose error passes through.
// Cancelling the context ends the program it runs.
Status openChatGPT(const Context& context = Context());

}  // namespace zarmo
