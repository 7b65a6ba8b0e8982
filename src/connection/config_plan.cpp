/*
 * Turns a pending config write into a plan that can be shown. previewConfig supplies the old and
 * new text, both are parsed and reduced to views, and the redacted views are diffed. The first
 * step that fails ends the plan with its own error.
 */
#include "connection/config_plan.h"

#include "base/line_diff.h"
#include "base/redactor.h"
#include "connection/config_writer.h"
#include "connection/plan_view.h"
#include "connection/request_rules.h"

namespace zarmo {

Result<ConfigPlan> planConfig(const std::string& configDir, Connection connection) {
  if (auto status = validateRequest(connection); !status) return fail(status.error());
  auto preview = previewConfig(configDir, connection);
  if (!preview) return fail(preview.error());
  const std::string current = preview->current.value_or("");

  // Both texts passed the writer's own parse; each is shown through its view, never as it is.
  auto currentDocument = parseConfig(current);
  auto nextDocument = parseConfig(preview->next);
  if (!currentDocument) return fail(currentDocument.error());
  if (!nextDocument) return fail(nextDocument.error());
  auto before = planView(*currentDocument);
  auto after = planView(*nextDocument, &*currentDocument);
  if (!before) return fail(before.error());
  if (!after) return fail(after.error());
  // What the views show still passes the redactor, which knows the key and the secrets of both.
  Redactor redactor;
  // The old document's secrets count too, since the diff's removed lines come from it.
  redactor.addSecret(connection.key);
  redactor.addConfig(*currentDocument);
  redactor.addConfig(*nextDocument);

  // Whole bytes decide `changed`, so a difference in layout alone sets it even when both views
  // match.
  ConfigPlan plan;
  plan.existed = preview->current.has_value();
  plan.changed = !preview->current || *preview->current != preview->next;
  plan.layoutKept = preview->layoutKept;
  plan.diff = unifiedDiff(plan.existed ? redactor.redact(*before) : "", redactor.redact(*after),
                          plan.existed ? "config.toml（当前）" : "config.toml（尚不存在）",
                          "config.toml（写入后）");
  // Counted on the raw texts because parsed tables hold no comments.
  if (std::size_t comments = removedComments(current, preview->next); comments > 0) {
    plan.notes.push_back("将删除 " + std::to_string(comments) + " 行注释。");
  }
  // Set for any top-level `profile`, even an empty or non-string one.
  if (preview->changes.legacyProfileRemoved) {
    plan.notes.push_back("移除顶层 profile 设置：" + std::string(kLegacyProfileReason) + "。");
  }
  // A warning adds a note without stopping the plan.
  if (auto warning = providerNameWarning(connection)) plan.notes.push_back(std::string(*warning) + "。");
  return plan;
}

}  // namespace zarmo
