// Files compiled into the program: "settings.json" and the page files under "web/".
#pragma once

#include <optional>
#include <string_view>

namespace zarmo {

std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace zarmo
