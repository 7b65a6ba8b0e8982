// The current user's identity, for the Windows implementation of os.h (and its probe).
#pragma once

#include <string>

#include "base/error.h"

namespace zarmo::os {

// The string form of the current user's security identifier ("S-1-5-21-…").
Result<std::string> currentUserSID();

}  // namespace zarmo::os
