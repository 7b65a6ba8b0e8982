// The install runner: works through the three steps in a background thread and records each
// step's state and detail in JobHost::job, taking JobHost::mu only for those writes and never while
// a step works. A failed step never stops the later ones.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connection/config_writer.h"
#include "integration/ccswitch.h"
#include "job/job_host.h"
#include "job/request.h"

namespace zarmo {

// Under JobHost::mu, sets state and detail of every step whose ID is `id`; an unknown ID changes nothing.
void step(JobHost& host, std::string_view id, std::string_view state, std::string_view detail);

// What the runner calls for each step. The program uses programActions(); tests may replace parts.
struct JobActions {
  // Takes the keep-awake hold; the returned function ends it.
  std::function<std::function<void()>()> keepAwake;
  std::function<Status()> installChatGPT;
  std::function<Status(const Progress&)> installCCSwitch;
  std::function<Status()> ensureClientsClosed;
  // The backup folder (empty when none was made) comes back also together with an error.
  std::function<ConfigWriteResult(const std::string& configDir, const Request& request)> writeConfig;
  std::chrono::steady_clock::duration previewPause = std::chrono::milliseconds(750);
  // Called once, as soon as the first step's new state is written, so that the install route
  // answers only when a poll can already see the job move.
  std::function<void()> started = nullptr;
};

JobActions programActions();

// Runs one job whose record the install route has already set to running with three pending
// steps. Its last act, after the final state is written, is to end the keep-awake hold.
void install(JobHost& host, Request request, const JobActions& actions = programActions());

}  // namespace zarmo
