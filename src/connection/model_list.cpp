#include "connection/model_list.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "connection/request_rules.h"

namespace zarmo {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(25);
constexpr std::size_t kMaxIDLength = 256;
const char kShapeError[] = "上游没有返回标准的模型列表";

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Collects the IDs straight from the parser's events. Depth counts the open containers: the root
// object is 1, its "data" array 2, an entry 3. The reading rules are the program's usual ones:
// names match without regard to case, a later member wins, null leaves a field alone.
class IDCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::vector<char> names;
  std::vector<Span> kept;

  bool null() override { return true; }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    if (slot() != Slot::ID) return scalar();
    // A later "id" replaces the entry's earlier one, bytes included.
    if (entryState_ == EntryState::Kept) names.resize(entryID_.offset);
    if (value.empty() || value.size() > kMaxIDLength) {
      entryState_ = EntryState::Skipped;
      return true;
    }
    entryID_ = {names.size(), value.size()};
    names.insert(names.end(), value.begin(), value.end());
    entryState_ = EntryState::Kept;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ == 1) dataKey_ = equalFoldASCII(name, "data");
    if (depth_ == 3 && inEntry_) idKey_ = equalFoldASCII(name, "id");
    return true;
  }

  bool start_object(std::size_t) override {
    switch (slot()) {
      case Slot::Root: break;
      case Slot::Entry:
        inEntry_ = true;
        entryState_ = EntryState::None;
        break;
      case Slot::Ignored: break;
      default: return false;
    }
    return open();
  }
  bool start_array(std::size_t) override {
    switch (slot()) {
      case Slot::Data:
        // A later "data" replaces the earlier list.
        inData_ = true;
        names.clear();
        kept.clear();
        break;
      case Slot::Ignored: break;
      default: return false;
    }
    return open();
  }
  bool end_object() override {
    if (depth_ == 3 && inEntry_) {
      if (entryState_ == EntryState::Kept) kept.push_back(entryID_);
      inEntry_ = false;
    }
    --depth_;
    return true;
  }
  bool end_array() override {
    if (depth_ == 2 && inData_) inData_ = false;
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Slot { Root, Data, Entry, ID, Ignored };
  enum class EntryState { None, Kept, Skipped };

  // What the next value is.
  Slot slot() const {
    switch (depth_) {
      case 0: return Slot::Root;
      case 1: return dataKey_ ? Slot::Data : Slot::Ignored;
      case 2: return inData_ ? Slot::Entry : Slot::Ignored;
      case 3: return inEntry_ && idKey_ ? Slot::ID : Slot::Ignored;
      default: return Slot::Ignored;
    }
  }
  // A number, boolean or string is only refused where an object, array or ID belongs.
  bool scalar() const { return slot() == Slot::Ignored; }
  bool open() {
    if (depth_ >= json::kMaxDepth) return false;
    ++depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool dataKey_ = false;
  bool idKey_ = false;
  bool inData_ = false;
  bool inEntry_ = false;
  EntryState entryState_ = EntryState::None;
  Span entryID_{0, 0};
};

}  // namespace

Result<std::string> readBounded(os::HTTPBody& source, std::size_t limit, std::size_t sizeHint) {
  // Read straight into the result: one buffer, grown only when the hint was short.
  std::string bytes;
  bytes.resize(std::min(std::max<std::size_t>(sizeHint + 1, 64 * 1024), limit + 1));
  std::size_t size = 0;
  while (size <= limit) {
    if (size == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limit + 1));
    auto count = source.read(std::span<char>(bytes.data() + size, bytes.size() - size));
    if (!count) return fail(count.error());
    if (*count == 0) {
      bytes.resize(size);
      return bytes;
    }
    size += *count;
  }
  return fail("响应体过大");
}

Result<ModelList> parseModelList(std::string_view body) {
  IDCollector collector;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &collector,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return fail(kShapeError);

  ModelList list;
  list.names = std::move(collector.names);
  list.ids.reserve(collector.kept.size());
  for (const auto& [offset, length] : collector.kept) {
    list.ids.emplace_back(list.names.data() + offset, length);
  }
  // string_view compares as unsigned bytes, like the reply's order asks.
  std::sort(list.ids.begin(), list.ids.end());
  list.ids.erase(std::unique(list.ids.begin(), list.ids.end()), list.ids.end());
  return list;
}

Result<ModelList> listModels(const Context& context, const Connection& connection) {
  auto baseURL = normalizeURL(connection.baseURL);
  if (!baseURL) return fail(baseURL.error());
  std::string key = trimSpace(connection.key);
  if (key.empty() || hasLineBreakOrNul(connection.key)) return fail("请先填写密钥");

  os::HTTPClientRequest query;
  query.url = *baseURL + "/models";
  if (!os::checkHTTPURL(query.url)) return fail("无法构造模型列表请求");
  query.headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
  query.timeout = kQueryTimeout;  // and no redirect policy: a redirect is the reply itself

  auto reply = os::sendHTTPRequest(context, query);
  if (!reply) return fail("连接失败，请检查网络、代理和地址；未发送生成请求");
  if (reply->status != 200) {
    return fail("模型列表返回 HTTP " + std::to_string(reply->status) + "；请核对密钥权限和地址");
  }
  std::size_t declared = 0;
  if (reply->contentLength && *reply->contentLength > 0) {
    declared = static_cast<std::size_t>(
        std::min<std::int64_t>(*reply->contentLength, static_cast<std::int64_t>(kModelListLimit)));
  }
  auto body = readBounded(*reply->body, kModelListLimit, declared);
  if (!body) return fail(body.error());
  auto list = parseModelList(*body);
  if (!list) return list;
  if (list->ids.empty()) return fail("上游未提供模型列表，可手动填写准确模型 ID");
  return list;
}

}  // namespace zarmo
