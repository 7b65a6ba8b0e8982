/*
 * Installs fakes of outside programs in a temporary folder and reads back the calls they recorded.
 * The constructor makes two subfolders: one takes the installed fakes, the other holds both
 * scenarios and call records. activate() points this process at both through its environment, and
 * the destructor puts the earlier values back.
 */
#include "support/fakes.h"

#include <cstdlib>
#include <stdexcept>

#include "base/path.h"
#include "support/test_paths.h"

namespace zarmo::test {
namespace {

// "powershell.exe" and "powershell" both give "powershell", so either spelling reaches the same
// scenario and records; a name that is just ".exe" stays whole.
std::string recordName(std::string_view name) {
  std::string base(name);
  if (base.size() > 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

// nullopt keeps an unset variable apart from an empty one, which tells the destructor whether to
// set or unset it.
std::optional<std::string> currentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

FakePrograms::FakePrograms() {
  std::filesystem::create_directory(binFolder());
  std::filesystem::create_directory(folder());
}

FakePrograms::~FakePrograms() {
  // Newest first: after two activate() calls, the value from before the first is restored last and
  // stays.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    const auto& [name, value] = *it;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void FakePrograms::install(std::string_view name) {
  // A symbolic link keeps the name in argv[0], which is how the fake knows who it is.
  std::filesystem::create_symlink(kFakeProgram, binFolder() / pathFromUTF8(name));
}

void FakePrograms::install(std::string_view name, const std::filesystem::path& executable) {
  std::filesystem::copy_file(executable, binFolder() / pathFromUTF8(name),
                             std::filesystem::copy_options::overwrite_existing);
}

void FakePrograms::scenario(std::string_view name, std::string_view text) const {
  root_.write("data/" + recordName(name) + ".scenario", std::string(text));
}

std::vector<std::vector<std::string>> FakePrograms::calls(std::string_view name) const {
  std::vector<std::vector<std::string>> out;
  // Calls are numbered from 1, so the first number without a file ends the list.
  for (int call = 1;; ++call) {
    auto file = folder() / pathFromUTF8(recordName(name) + ".call-" + std::to_string(call));
    if (!std::filesystem::exists(file)) return out;
    std::string record = readFile(file);
    std::vector<std::string> args;
    for (std::size_t start = 0; start < record.size();) {
      std::size_t end = record.find('\0', start);
      // Each argument ends with a NUL, even an empty one, so bytes left without a NUL mean an
      // incomplete record.
      if (end == std::string::npos)
        throw std::runtime_error("truncated call record " + file.string());
      args.push_back(record.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(std::move(args));
  }
}

std::vector<std::pair<std::string, std::string>> FakePrograms::environment() const {
  std::string path = pathToUTF8(binFolder());
  if (auto old = currentValue("PATH"); old && !old->empty()) path += ":" + *old;
  return {{"PATH", path}, {"ZARMO_FAKE_DIR", pathToUTF8(folder())}};
}

void FakePrograms::activate() {
  for (const auto& [name, value] : environment()) {
    saved_.emplace_back(name, currentValue(name));
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace zarmo::test
