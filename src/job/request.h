// What the page asks for: the connection and the three step selections. The body of every POST
// route decodes into it (app/request.h); the install runner works through its selections.
#pragma once

#include <string>

#include "connection/connection.h"

namespace zarmo {

struct Request : Connection {
  bool chatGPT = false;
  bool ccSwitch = false;
  bool configure = false;
  // The restore route only: the name of the backup folder to restore; empty for the newest.
  std::string backup;
  // The check route only: the Codex the check speaks as, "desktop" (also when empty) or "cli".
  std::string client;
  // The import route only: the user agreed that the link, key and all, passes through the
  // system's opener where other users can read an opener's arguments.
  bool keyThroughOpener = false;
};

}  // namespace zarmo
