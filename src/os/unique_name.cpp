/*
 * Makes the random names that createUniqueFile tries and the error for when all are taken. Whether
 * a name is free shows only when the caller creates the file.
 */
#include "os/unique_name.h"

#include <string>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"

namespace zarmo::os {

Result<std::filesystem::path> uniqueCandidate(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix) {
  // 8 bytes give the 16 hexadecimal digits.
  auto random = randomBytes(8);
  if (!random) return fail(random.error());
  return folder / pathFromUTF8(std::string(prefix) + hexLower(*random) + std::string(suffix));
}

Error noUniqueName(const std::filesystem::path& folder, std::string_view prefix,
                   std::string_view suffix) {
  // The "*" stands for the random digits, which differed on each try.
  return {"open " + pathToUTF8(folder / pathFromUTF8(std::string(prefix) + "*" + std::string(suffix))) +
          ": no unused name found"};
}

}  // namespace zarmo::os
