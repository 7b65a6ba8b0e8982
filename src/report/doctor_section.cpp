/*
 * Turns the doctor's findings into one report section: start-up check items first, then the state
 * of the session records, one item per turn, and the notes last. It reads nothing itself; both the
 * real and the preview report pass it a finished DoctorReport, then redact and cut each detail.
 */
#include "report/doctor_section.h"

#include "connection/config_writer.h"

namespace zarmo {
namespace {

std::string_view outcomeText(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::failed: return "失败";
    case TurnOutcome::interrupted: return "中断";
    case TurnOutcome::editRewritten: return "显示完成，但编辑未生效";
    case TurnOutcome::completed: break;
  }
  return "完成";
}

// "2026-01-02 03:04:05 UTC" for Codex's "2026-01-02T03:04:05.678Z".
std::string timeText(const std::string& time) {
  // The two cuts reach up to character 19; shorter text is returned whole, since substr throws
  // when its start lies past the end.
  if (time.size() < 19) return time;
  return time.substr(0, 10) + " " + time.substr(11, 8) + " UTC";
}

// Empty without a line number, so the message stands alone; a missing column shows as 0.
std::string position(const ConfigProblem& problem) {
  if (!problem.line) return "";
  return "第 " + std::to_string(*problem.line) + " 行第 " + std::to_string(problem.column.value_or(0)) + " 列：";
}

}  // namespace

ReportSection codexTurnsSection(const DoctorReport& doctor) {
  ReportSection section{"最近的 Codex 对话", {}};
  // A missing config.toml with no problems gets no start-up item at all.
  if (doctor.configPresent && doctor.problems.empty()) {
    section.items.push_back({"启动检查", ItemState::ok, "Codex 启动时可以使用 config.toml", {}});
  }
  for (const ConfigProblem& problem : doctor.problems) {
    section.items.push_back({"启动检查", ItemState::attention,
                             position(problem) + problem.message + std::string(kLintCLIEffect) + "；" +
                                 std::string(kLintDesktopEffect) + "。",
                             {}});
  }
  if (!doctor.sessionsExist) {
    section.items.push_back({"会话记录", ItemState::ok, "还没有 Codex 会话记录", {}});
  } else if (doctor.turns.empty()) {
    section.items.push_back({"会话记录", ItemState::ok, "会话记录中没有已结束的对话", {}});
  }
  for (const DoctorTurn& turn : doctor.turns) {
    std::string detail = turn.ours ? "本程序写入的服务（" + std::string(kInstallerProvider) + "）"
                                   : "其他服务（" + turn.provider + "），与本程序写入的服务无关";
    if (!turn.model.empty()) detail += "，模型 " + turn.model;
    detail += "，" + std::string(outcomeText(turn.outcome));
    if (!turn.afterLastWrite) detail += "（早于本程序最近一次写入）";
    if (!turn.message.empty()) detail += "：" + turn.message;
    // Advice comes last, so the report's 400-byte cut takes it first.
    if (!turn.advice.empty()) detail += " 下一步：" + turn.advice;
    // A rewritten edit needs attention although its reply was displayed; an interrupted turn stays
    // ok.
    bool failed = turn.outcome == TurnOutcome::failed || turn.outcome == TurnOutcome::editRewritten;
    section.items.push_back({timeText(turn.time), failed ? ItemState::attention : ItemState::ok, std::move(detail), {}});
  }
  for (const std::string& note : doctor.notes) section.items.push_back({"会话记录", ItemState::unknown, note, {}});
  return section;
}

}  // namespace zarmo
