#include "base/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zarmo {
namespace {

struct Line {
  std::string_view text;  // without its line feed
  bool endsLine;          // false for a last line without a line feed
  bool operator==(const Line& other) const {
    return text == other.text && endsLine == other.endsLine;
  }
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, end), true});
    text.remove_prefix(end + 1);
  }
  return lines;
}

enum class Op : char { keep = ' ', remove = '-', add = '+' };
struct Edit {
  Op op;
  std::size_t oldIndex;  // for keep and remove
  std::size_t newIndex;  // for keep and add
};

// The shortest edit between a[lo..a.size()-suffix) and b[lo..b.size()-suffix) by the longest common
// subsequence table, or all removals then all additions when the table would be too large.
void editMiddle(const std::vector<Line>& a, const std::vector<Line>& b, std::size_t lo,
                std::size_t aEnd, std::size_t bEnd, std::vector<Edit>& edits) {
  const std::size_t n = aEnd - lo, m = bEnd - lo;
  if (n * m > kMaxDiffCells || std::max(n, m) >= UINT32_MAX) {
    for (std::size_t i = lo; i < aEnd; ++i) edits.push_back({Op::remove, i, 0});
    for (std::size_t j = lo; j < bEnd; ++j) edits.push_back({Op::add, 0, j});
    return;
  }
  // table[i][j]: the common subsequence length of a[lo+i..aEnd) and b[lo+j..bEnd).
  std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
  auto at = [m, &table](std::size_t i, std::size_t j) -> std::uint32_t& {
    return table[i * (m + 1) + j];
  };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[lo + i] == b[lo + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[lo + i] == b[lo + j]) {
      edits.push_back({Op::keep, lo + i++, lo + j++});
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      edits.push_back({Op::remove, lo + i++, 0});  // removals before additions, as diff -u
    } else {
      edits.push_back({Op::add, 0, lo + j++});
    }
  }
}

std::string range(std::size_t start, std::size_t count) {
  // An empty range names the line before it, as diff -u does.
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char sign, const Line& line) {
  out += sign;
  out += line.text;
  out += '\n';
  if (!line.endsLine) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeName, std::string_view afterName,
                        std::size_t context) {
  if (before == after) return {};
  const std::vector<Line> a = splitLines(before), b = splitLines(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<Edit> edits;
  for (std::size_t i = 0; i < prefix; ++i) edits.push_back({Op::keep, i, i});
  editMiddle(a, b, prefix, a.size() - suffix, b.size() - suffix, edits);
  for (std::size_t k = suffix; k > 0; --k) {
    edits.push_back({Op::keep, a.size() - k, b.size() - k});
  }

  std::string out = "--- " + std::string(beforeName) + "\n+++ " + std::string(afterName) + "\n";
  std::size_t index = 0;
  while (index < edits.size()) {
    // The next change, with up to `context` kept lines on either side; changes closer than twice
    // the context share one hunk.
    while (index < edits.size() && edits[index].op == Op::keep) ++index;
    if (index == edits.size()) break;
    std::size_t start = index >= context ? index - context : 0;
    std::size_t end = index;
    std::size_t keptRun = 0;
    while (end < edits.size() && keptRun <= 2 * context) {
      keptRun = edits[end].op == Op::keep ? keptRun + 1 : 0;
      ++end;
    }
    // Trim the kept lines after the last change to `context`.
    std::size_t lastChange = end;
    while (lastChange > start && edits[lastChange - 1].op == Op::keep) --lastChange;
    end = std::min(edits.size(), lastChange + context);

    std::size_t oldStart = 0, newStart = 0, oldCount = 0, newCount = 0;
    bool oldSet = false, newSet = false;
    std::size_t oldNext = 0, newNext = 0;  // positions reached so far, for empty ranges
    for (std::size_t k = 0; k < start; ++k) {
      if (edits[k].op != Op::add) oldNext = edits[k].oldIndex + 1;
      if (edits[k].op != Op::remove) newNext = edits[k].newIndex + 1;
    }
    for (std::size_t k = start; k < end; ++k) {
      if (edits[k].op != Op::add) {
        if (!oldSet) oldStart = edits[k].oldIndex, oldSet = true;
        ++oldCount;
      }
      if (edits[k].op != Op::remove) {
        if (!newSet) newStart = edits[k].newIndex, newSet = true;
        ++newCount;
      }
    }
    if (!oldSet) oldStart = oldNext;
    if (!newSet) newStart = newNext;
    out += "@@ -" + range(oldStart, oldCount) + " +" + range(newStart, newCount) + " @@\n";
    for (std::size_t k = start; k < end; ++k) {
      const Edit& edit = edits[k];
      appendLine(out, static_cast<char>(edit.op),
                 edit.op == Op::add ? b[edit.newIndex] : a[edit.oldIndex]);
    }
    index = end;
  }
  return out;
}

}  // namespace zarmo
