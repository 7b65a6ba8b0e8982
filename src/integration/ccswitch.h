// The CC Switch step: makes sure CC Switch 4.0.50 or later is installed, otherwise downloads the
// official v4.0.50 Windows installer for this machine's architecture into the per-user download
// cache, verifies it against its pinned SHA-256 digest and runs it with msiexec.exe, whose window
// (progress bar, elevation prompt) is shown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zarmo {

// Where the installers come from and what they must hash to. The program always uses
// ccSwitchBuildSource(); tests point it at a local server.
struct CCSwitchSource {
  std::string downloadBase;  // folder URL ending in "/"
  std::string sha256X64;     // digests, 64 lower-case hex characters; empty when not pinned
  std::string sha256Arm64;
  // Shared by the download and the msiexec.exe run.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(1200);
};

// The location and digests fixed in this build.
CCSwitchSource ccSwitchBuildSource();

// What the step's detection found, for showing to the user.
struct CCSwitchPresence {
  bool known = false;      // the detection ran; a failed run is never read as missing
  bool installed = false;  // a release this step accepts is there
  std::vector<std::string> versions;  // of every CC Switch entry found, as the system lists them
};

// The detection, ended by the context (its deadline or its cancellation); nullopt where there is
// no such software (nothing runs there).
std::optional<CCSwitchPresence> detectCCSwitch(const Context& context);

using Progress = std::function<void(const std::string&)>;

// Reports progress at most twice, on the calling thread. Fails with the message for the user.
// Without a pinned digest for the chosen installer nothing is downloaded or run.
Status installCCSwitch(const Progress& progress, const CCSwitchSource& source = ccSwitchBuildSource());

}  // namespace zarmo
