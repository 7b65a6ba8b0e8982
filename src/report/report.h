// The environment report: what the program sees of Codex's home and configuration, the backups,
// the environment and the software around it, in one place a user can copy and paste to whoever
// helps them. Built only when asked; it changes no file. Every detail passes through one redactor
// that learned the secrets of config.toml, the proxy variables and OPENAI_API_KEY: a key shows at
// most its first three and last four characters (nothing below twelve bytes), addresses lose their
// user name, password and secret query values, and a secret seen in one place is hidden in every
// other. OPENAI_API_KEY and OPENAI_BASE_URL show only whether they are set, auth.json only whether
// it exists.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "job/job.h"

namespace zarmo {

enum class ItemState { ok, attention, unknown };  // 正常 / 注意 / 无法检查

struct ReportItem {
  std::string label;
  ItemState state = ItemState::ok;
  std::string detail;  // in the user's words
  std::string system;  // the system's own error text behind it: in the copyable text only
};

struct ReportSection {
  std::string title;
  std::vector<ReportItem> items;
};

struct Report {
  bool preview = false;
  std::vector<ReportSection> sections;
};

struct ReportInput {
  std::string configDir;       // the Codex home folder, absolute, UTF-8
  std::string defaultBaseURL;  // the form's default, for the proxy line when config.toml has none
  Job lastJob;                 // a copy of the job record
};

// Every outside program gets this long; they run side by side, so the whole report takes about
// one deadline (plus the short wait for their output) however many there are.
inline constexpr std::chrono::seconds kReportProgramTimeout{5};

// Cancelling the context (the page's request gone) ends the outside programs at once.
Report buildReport(const ReportInput& input, const Context& context);

// Preview mode's report: the page's own system, Codex home, backups and job, made-up values for
// everything else, marked as such; no outside program runs and no file is changed.
Report previewReport(const ReportInput& input);

// The plain text form, for copying; and the API form: {"preview","sections":[{"title","items":
// [{"label","state","detail"}]}],"text"}, the state as "ok", "attention" or "unknown".
std::string reportText(const Report& report);
nlohmann::ordered_json toJSON(const Report& report);

}  // namespace zarmo
