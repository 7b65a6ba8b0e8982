#include "connection/config_plan.h"

#include "base/line_diff.h"
#include "base/redactor.h"
#include "connection/config_writer.h"
#include "connection/request_rules.h"

namespace zarmo {

Result<ConfigPlan> planConfig(const std::string& configDir, Connection connection) {
  if (auto status = validateRequest(connection); !status) return fail(status.error());
  auto preview = previewConfig(configDir, connection);
  if (!preview) return fail(preview.error());
  const std::string current = preview->current.value_or("");

  // Both texts teach the redactor, so a secret of either is hidden in both, comments included.
  Redactor redactor;
  redactor.addSecret(connection.key);
  redactor.addConfigText(current);
  redactor.addConfigText(preview->next);

  ConfigPlan plan;
  plan.existed = preview->current.has_value();
  plan.changed = !preview->current || *preview->current != preview->next;
  plan.layoutKept = preview->layoutKept;
  plan.diff = unifiedDiff(redactor.redactConfigText(current), redactor.redactConfigText(preview->next),
                          plan.existed ? "config.toml（当前）" : "config.toml（尚不存在）",
                          "config.toml（写入后）");
  return plan;
}

}  // namespace zarmo
