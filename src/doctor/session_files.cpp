/*
 * Walks the dated session folders from the newest year down to single days and collects session
 * file names until a limit is met. Every level goes through sortedNames, which filters one
 * folder's entries and sorts them in descending order. All levels draw on one shared budget of
 * entries, so the total work is bounded however the folders are filled. An unreadable top folder
 * is an error, while an unreadable folder below it is skipped.
 */
#include "doctor/session_files.h"

#include <algorithm>

#include "base/path.h"
#include "os/os.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

bool allDigits(std::string_view name, std::size_t length) {
  // The exact length matters: zero-padded names of equal width sort as text in date order, so "09"
  // comes before "10", and names like "9" are left out.
  return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isSessionFileName(std::string_view name) {
  return name.starts_with("rollout-") && (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst"));
}

// The names of a folder's entries of one kind that pass the test, newest (greatest) first.
Result<std::vector<std::string>> sortedNames(const fs::path& folder, os::FolderEntry::Kind kind,
                                             bool (*wanted)(std::string_view), std::size_t& budget) {
  auto entries = os::listFolder(folder);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const os::FolderEntry& entry : *entries) {
    if (budget == 0) break;
    // Every entry looked at is charged, wanted or not, and the caller's counter is reduced through
    // the reference.
    --budget;
    if (entry.kind == kind && wanted(entry.name)) names.push_back(entry.name);
  }
  // Sorting through reverse iterators leaves the greatest name first.
  std::sort(names.rbegin(), names.rend());
  return names;
}

bool isYear(std::string_view name) { return allDigits(name, 4); }
bool isMonthOrDay(std::string_view name) { return allDigits(name, 2); }

}  // namespace

Result<SessionFiles> newestSessionFiles(const fs::path& codexHome, std::size_t limit) {
  SessionFiles found;
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // absent.
  found.homeExists = fs::is_directory(codexHome, error);
  const fs::path sessions = codexHome / "sessions";
  found.sessionsExist = found.homeExists && fs::is_directory(sessions, error);
  if (!found.sessionsExist) return found;
  std::size_t budget = kSessionEntryLimit;
  using Kind = os::FolderEntry::Kind;
  auto years = sortedNames(sessions, Kind::Folder, isYear, budget);
  if (!years) return fail(years.error());
  for (const std::string& year : *years) {
    const fs::path yearFolder = sessions / pathFromUTF8(year);
    auto months = sortedNames(yearFolder, Kind::Folder, isMonthOrDay, budget);
    if (!months) continue;  // one unreadable folder hides only its own sessions
    for (const std::string& month : *months) {
      const fs::path monthFolder = yearFolder / pathFromUTF8(month);
      auto days = sortedNames(monthFolder, Kind::Folder, isMonthOrDay, budget);
      if (!days) continue;
      for (const std::string& day : *days) {
        const fs::path folder = monthFolder / pathFromUTF8(day);
        auto files = sortedNames(folder, Kind::Other, isSessionFileName, budget);
        if (!files) continue;
        for (const std::string& name : *files) {
          found.files.push_back(folder / pathFromUTF8(name));
          // The limit is tested after a file is added, so a limit of 0 would still return one
          // file.
          if (found.files.size() >= limit) return found;
        }
        // The names found before the budget ran out are kept and returned as a normal result.
        if (budget == 0) return found;
      }
    }
  }
  return found;
}

}  // namespace zarmo
