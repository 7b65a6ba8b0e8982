// The checks and protections of the configuration files, with the messages the user sees when
// they fail.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarmo {

// Restricts a file or folder to the current user and the local system account.
Status protectPath(const std::filesystem::path& path, bool isFolder);

// What waits for the clients to close: the message's advice fits it.
enum class ClosedFor { write, restore };

// Fails with the message to show while ChatGPT, Codex or CC Switch runs, or when that cannot be
// determined.
Status ensureClientsClosed();

// As ensureClientsClosed, for a write or a restore, and `found` receives the names of the clients
// seen running.
Status ensureClientsClosed(ClosedFor purpose, std::vector<std::string>& found);

}  // namespace zarmo
