// A unified diff of two texts, line by line, in the form of `diff -u`: "---" and "+++" name lines,
// hunks headed "@@ -a,b +c,d @@", and each line led by " " (kept), "-" (removed) or "+" (added).
#pragma once

#include <string>
#include <string_view>

namespace zarmo {

// Lines are split at line feeds (a carriage return stays part of its line). A last line without a
// line feed is followed by the line "\ No newline at end of file". Equal texts give "". The
// changed middle of two large texts whose line table would exceed kMaxDiffCells is shown as one
// removal and one addition instead of its shortest edit.
inline constexpr std::size_t kMaxDiffCells = 4'000'000;
std::string unifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeName, std::string_view afterName,
                        std::size_t context = 3);

}  // namespace zarmo
