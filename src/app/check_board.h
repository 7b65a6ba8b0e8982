// The connection checks under way, each by the id its page gave it (the X-Check-Id header), so
// that the page's poll of GET /api/check/progress reads what its own check is doing. An entry
// lives only while its check runs, so the board holds no more than the provider lane admits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/http.h"
#include "connection/check_progress.h"

namespace zarmo {

class CheckBoard {
 public:
  // The check's entry while `Entry` lives; none without a well-formed id in the request.
  class Entry {
   public:
    Entry(CheckBoard& board, const HTTPRequest& request);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    CheckProgress* progress() const { return progress_.get(); }

   private:
    CheckBoard& board_;
    std::string id_;
    std::shared_ptr<CheckProgress> progress_;
  };

  // What the check of the request's id is doing; nullopt when none runs under it.
  std::optional<std::string> text(const HTTPRequest& request) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CheckProgress>, std::less<>> checks_;
};

}  // namespace zarmo
