#include "connection/model_list.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "connection/request_rules.h"

namespace zarmo {

namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(25);
constexpr std::size_t kMaxIDLength = 256;

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Result<std::string> readBounded(os::HTTPBody& source, std::size_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() <= limit) {
    std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    auto count = source.read(std::span<char>(buffer, want));
    if (!count) return fail(count.error());
    if (*count == 0) return bytes;
    bytes.append(buffer, *count);
  }
  return fail("响应体过大");
}

Result<std::vector<std::string>> parseModelList(std::string_view body) {
  auto value = json::parseWhole(body);
  if (!value) return fail("上游没有返回标准的模型列表");

  std::vector<std::string> ids;
  auto readData = [&ids](const json::Value& data) -> Status {
    if (data.kind != json::Value::Kind::Array) return fail("data is not an array");
    std::vector<std::string> found;
    for (const json::Value& entry : data.items) {
      std::string id;
      if (auto read = json::ObjectReader().field("id", id).read(entry); !read) return read;
      found.push_back(std::move(id));
    }
    ids = std::move(found);  // a later "data" member replaces an earlier one
    return {};
  };
  if (!json::ObjectReader().field("data", readData).read(*value)) {
    return fail("上游没有返回标准的模型列表");
  }

  std::set<std::string> kept;  // std::string compares as unsigned bytes
  for (auto& id : ids) {
    if (!id.empty() && id.size() <= kMaxIDLength) kept.insert(std::move(id));
  }
  return std::vector<std::string>(kept.begin(), kept.end());
}

Result<std::vector<std::string>> listModels(const Context& context, const Connection& connection) {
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
  auto body = readBounded(*reply->body, kModelListLimit);
  if (!body) return fail(body.error());
  auto ids = parseModelList(*body);
  if (!ids) return ids;
  if (ids->empty()) return fail("上游未提供模型列表，可手动填写准确模型 ID");
  return ids;
}

}  // namespace zarmo
