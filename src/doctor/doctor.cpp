/*
 * Gathers what Codex left on disk into one report: the lint of config.toml and the latest turns
 * with a verdict for those that went wrong. diagnose reads the configuration first, because the
 * redactor must learn its secrets before any recorded text is shown. It then opens session files
 * from the newest on, merges their turns by time and passes them through judged, which
 * previewDoctor also uses for its samples. Input that cannot be read becomes a note instead of
 * ending the report. toJSON and lastFailureOfOurs work on the finished report alone.
 */
#include "doctor/doctor.h"

#include <algorithm>

#include "base/path.h"
#include "base/redactor.h"
#include "base/text.h"
#include "connection/backup.h"
#include "connection/backup_history.h"
#include "connection/config_writer.h"
#include "doctor/session_files.h"
#include "os/os.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShownMessageLimit = 300;  // bytes, cut after redaction
constexpr std::size_t kBackupManifestsRead = 10;
constexpr std::string_view kEditRewritten =
    "Codex 显示这一轮已完成，但服务把 Codex 的编辑工具（apply_patch）改写成了函数调用，文件并没有被修改。";
constexpr std::string_view kInterrupted =
    "这一轮被中断：用户停止了它，或 Codex 一直连不上服务、不断重连后被关闭。";

// The time of the newest backup whose write was applied, as "yyyy-mm-ddThh:mm:ss…Z"; empty when
// there is none (or the backups cannot be read).
std::string lastWriteTime(const std::string& configDir) {
  const fs::path root = pathFromUTF8(configDir) / pathFromUTF8(kBackupRootName);
  auto access = os::folderAccess(root);
  // A backup root that is a link or belongs to another user is treated as if there were no
  // backups.
  if (!access || access->isLink || !access->ownedByUser) return {};
  auto entries = readBackupRoot(root);
  if (!entries) return {};
  std::size_t read = 0;
  for (const os::FolderEntry& entry : *entries) {  // newest first
    if (entry.kind != os::FolderEntry::Kind::Folder) continue;
    // Folders count toward the limit even when their manifest cannot be read or was not applied.
    // If none of the ten newest was applied the result is empty, and judged then marks the turns
    // as after the last write.
    if (++read > kBackupManifestsRead) break;
    auto manifest = readBackupFile(root / pathFromUTF8(entry.name) / pathFromUTF8(kManifestName), kManifestReadLimit);
    // The first test is for a failed read, the second for a manifest that is not there; both move
    // on to the next older backup.
    if (!manifest || !*manifest) continue;
    auto snapshot = decodeSnapshot(**manifest);
    if (snapshot && snapshot->state == "applied") return timeOfBackupName(entry.name);
  }
  return {};
}

// Whether an ISO time is later than another, to the second (both UTC, "yyyy-mm-ddThh:mm:ss…").
bool laterThan(std::string_view time, std::string_view than) {
  // The first 19 characters have fixed width, so text order is time order. 03:05:00.900Z is not
  // later than 03:05:00Z on the same day, as both are cut to the same second.
  return time.substr(0, 19) > than.substr(0, 19);
}

std::string shownText(const Redactor& redactor, std::string_view text) {
  // Redaction must come before the cut: a secret cut in half would no longer match what the
  // redactor knows, and its first part would be shown.
  return cutUTF8(redactor.redact(toValidUTF8(text)), kShownMessageLimit);
}

DoctorTurn judged(const RecordedTurn& turn, const std::string& lastWrite, const Redactor& redactor) {
  DoctorTurn shown{.time = shownText(redactor, turn.time), .provider = shownText(redactor, turn.provider),
                   .ours = turn.provider == kInstallerProvider,
                   .afterLastWrite = lastWrite.empty() || laterThan(turn.time, lastWrite),
                   .model = shownText(redactor, turn.model), .outcome = turn.outcome};
  if (turn.outcome == TurnOutcome::failed && turn.error) {
    CheckOutcome outcome = judgeRecordedError(*turn.error, turn.model);
    shown.verdict = std::string(verdictWord(outcome.verdict));
    shown.message = shownText(redactor, outcome.message);
    shown.advice = std::string(doctorAdvice(outcome.verdict));
  } else if (turn.outcome == TurnOutcome::editRewritten) {
    shown.verdict = std::string(verdictWord(Verdict::tools));
    shown.message = std::string(kEditRewritten);
    shown.advice = std::string(doctorAdvice(Verdict::tools));
  } else if (turn.outcome == TurnOutcome::interrupted) {
    shown.message = std::string(kInterrupted);
  }
  return shown;
}

}  // namespace

DoctorReport diagnose(const DoctorInput& input) {
  DoctorReport report{.home = input.configDir};
  const fs::path home = pathFromUTF8(input.configDir);
  Redactor redactor;
  auto config = os::readFileIfPresent(home / pathFromUTF8(kConfigFileName), kConfigReadLimit);
  if (!config) {
    report.notes.push_back("config.toml 无法读取，已跳过启动检查。");
  } else if (*config) {
    report.configPresent = true;
    // Must stay ahead of every use of the redactor below; the lint messages themselves can quote
    // provider names and parser text from this file.
    redactor.addConfigText(**config);
    report.problems = lintConfig(**config);
    for (ConfigProblem& problem : report.problems) problem.message = redactor.redact(problem.message);
  }

  auto files = newestSessionFiles(home);
  if (!files) {
    report.notes.push_back("Codex 的会话记录文件夹无法读取。");
    // The configuration findings gathered so far are still returned; only the turns are missing.
    return report;
  }
  report.homeExists = files->homeExists;
  report.sessionsExist = files->sessionsExist;
  const std::string lastWrite = lastWriteTime(input.configDir);
  std::vector<RecordedTurn> turns;
  std::size_t compressed = 0;
  std::size_t unreadable = 0;
  std::size_t opened = 0;
  for (const fs::path& file : files->files) {
    // Files come newest first, so reading can stop once enough turns are held. The second limit
    // bounds the work when many files hold few or no finished turns.
    if (turns.size() >= kDoctorTurnLimit || opened >= kDoctorFileReadLimit) break;
    // Compressed files are counted for the note but do not use up the limit on opened files.
    if (pathToUTF8(file).ends_with(".zst")) {
      ++compressed;
      continue;
    }
    ++opened;
    auto read = readSessionFile(file);
    if (!read) {
      ++unreadable;
      continue;
    }
    // A file holds its turns oldest first, so they are added in reverse to match the order of the
    // files.
    turns.insert(turns.end(), read->rbegin(), read->rend());
  }
  // File order alone is not enough: a session begun earlier can hold turns later than those of a
  // newer file. Being stable, the sort keeps the order built above for turns of equal time.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const RecordedTurn& a, const RecordedTurn& b) { return a.time > b.time; });
  // The loop tests the limit between files, so it can overshoot: 19 turns followed by a file of 30
  // make 49, cut here to the newest 20.
  if (turns.size() > kDoctorTurnLimit) turns.resize(kDoctorTurnLimit);
  for (const RecordedTurn& turn : turns) report.turns.push_back(judged(turn, lastWrite, redactor));
  if (compressed > 0) {
    report.notes.push_back(std::to_string(compressed) + " 个压缩的会话记录（.jsonl.zst）无法读取，已跳过。");
  }
  if (unreadable > 0) report.notes.push_back(std::to_string(unreadable) + " 个会话记录无法读取，已跳过。");
  return report;
}

DoctorReport previewDoctor(const DoctorInput& input) {
  DoctorReport report{.home = input.configDir, .configPresent = true, .homeExists = true, .sessionsExist = true};
  RecordedTurn failed{.time = "2026-01-02T03:05:00.000Z", .provider = std::string(kInstallerProvider),
                      .model = "gpt-5.5", .outcome = TurnOutcome::failed,
                      .error = RecordedError{.message = "unexpected status 401 Unauthorized: Incorrect API key provided, url: https://relay.example/v1/responses",
                                             .httpStatus = 401, .errorKind = "http_connection_failed"}};
  RecordedTurn completed{.time = "2026-01-02T03:00:00.000Z", .provider = std::string(kInstallerProvider), .model = "gpt-5.5"};
  RecordedTurn other{.time = "2026-01-01T09:00:00.000Z", .provider = "openai", .model = "gpt-5.5",
                     .outcome = TurnOutcome::failed,
                     .error = RecordedError{.message = "exceeded retry limit, last status: 429 Too Many Requests",
                                            .httpStatus = 429, .errorKind = "response_too_many_failed_attempts"}};
  Redactor redactor;
  for (const RecordedTurn* turn : {&failed, &completed, &other}) {
    // The made-up write time lies between the samples, so the first two count as after the last
    // write and the third, from the day before, does not.
    report.turns.push_back(judged(*turn, "2026-01-02T00:00:00Z", redactor));
  }
  return report;
}

nlohmann::ordered_json toJSON(const DoctorReport& report) {
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const ConfigProblem& problem : report.problems) {
    // A default-constructed JSON value is null, so a problem without a position still has both
    // keys.
    nlohmann::ordered_json line = problem.line ? nlohmann::ordered_json(*problem.line) : nlohmann::ordered_json();
    nlohmann::ordered_json column = problem.column ? nlohmann::ordered_json(*problem.column) : nlohmann::ordered_json();
    problems.push_back({{"line", line}, {"column", column}, {"message", problem.message},
                        {"cli", kLintCLIEffect}, {"desktop", kLintDesktopEffect}});
  }
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const DoctorTurn& turn : report.turns) {
    turns.push_back({{"time", turn.time}, {"provider", turn.provider}, {"ours", turn.ours},
                     {"afterLastWrite", turn.afterLastWrite}, {"model", turn.model},
                     {"outcome", outcomeWord(turn.outcome)}, {"verdict", turn.verdict},
                     {"message", turn.message}, {"advice", turn.advice}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["home"] = report.home;
  // "ok" says that no problem was found, which is also the case when there is no config.toml.
  out["config"] = {{"ok", report.problems.empty()}, {"problems", std::move(problems)}};
  out["turns"] = std::move(turns);
  return out;
}

const DoctorTurn* lastFailureOfOurs(const DoctorReport& report) {
  for (const DoctorTurn& turn : report.turns) {
    if (!turn.ours) continue;
    bool failed = turn.outcome == TurnOutcome::failed || turn.outcome == TurnOutcome::editRewritten;
    // The newest turn of this program's provider decides alone. If it completed, was interrupted
    // or came before the last write, the result is nullptr even when an older turn failed. The
    // pointer refers into the report, which must outlive it and stay unchanged.
    return failed && turn.afterLastWrite ? &turn : nullptr;
  }
  return nullptr;
}

}  // namespace zarmo
