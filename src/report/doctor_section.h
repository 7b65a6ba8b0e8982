// The report's section "最近的 Codex 对话": the doctor's start-up lint and last turns as report items.
#pragma once

#include "doctor/doctor.h"
#include "report/report.h"

namespace zarmo {

ReportSection codexTurnsSection(const DoctorReport& doctor);

}  // namespace zarmo
