#include "app/check_board.h"

#include <algorithm>

namespace zarmo {
namespace {

// The page's id: 8 to 64 letters, digits or '-'; anything else registers nothing.
std::string checkId(const HTTPRequest& request) {
  const std::string* id = findHeader(request.headers, "X-Check-Id");
  if (id == nullptr || id->size() < 8 || id->size() > 64) return {};
  bool plain = std::all_of(id->begin(), id->end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
  return plain ? *id : std::string();
}

}  // namespace

CheckBoard::Entry::Entry(CheckBoard& board, const HTTPRequest& request) : board_(board), id_(checkId(request)) {
  if (id_.empty()) return;
  progress_ = std::make_shared<CheckProgress>();
  std::lock_guard lock(board_.mu_);
  board_.checks_[id_] = progress_;
}

CheckBoard::Entry::~Entry() {
  if (!progress_) return;
  std::lock_guard lock(board_.mu_);
  // A later check under the same id has taken the entry over: it stays.
  auto found = board_.checks_.find(id_);
  if (found != board_.checks_.end() && found->second == progress_) board_.checks_.erase(found);
}

std::optional<std::string> CheckBoard::text(const HTTPRequest& request) const {
  std::string id = checkId(request);
  std::shared_ptr<CheckProgress> progress;
  {
    std::lock_guard lock(mu_);
    auto found = checks_.find(id);
    if (id.empty() || found == checks_.end()) return std::nullopt;
    progress = found->second;
  }
  return progress->text();
}

}  // namespace zarmo
