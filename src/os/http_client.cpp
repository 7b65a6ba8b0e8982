#include "os/http_client.h"

#include <algorithm>

#include "base/text.h"
#include "os/content_decoding.h"
#include "os/http_exchange.h"
#include "os/os.h"

namespace zarmo::os {
namespace {

bool isRedirectStatus(int status, bool methodKeepingOnly) {
  if (status == 307 || status == 308) return true;
  return !methodKeepingOnly && (status == 301 || status == 302 || status == 303);
}

}  // namespace

Result<HTTPClientReply> sendHTTPRequest(const Context& context, const HTTPClientRequest& request,
                                        HTTPFailure* failure) {
  auto deadline = std::min(context.deadline(), std::chrono::steady_clock::now() + request.timeout);
  const HTTPClientRequest* sent = &request;
  HTTPClientRequest offering;
  if (request.acceptCompressed) {
    offering = request;
    offering.headers.emplace_back("Accept-Encoding", std::string(kOfferedEncodings));
    sent = &offering;
  }
  std::vector<std::string> chain;
  std::string url = request.url;
  while (true) {
    auto exchange = startHTTPExchange(context, deadline, *sent, url, failure);
    if (!exchange) return fail(exchange.error());
    chain.push_back(url);
    int status = (*exchange)->status();
    std::optional<std::string> target;
    if (request.redirectPolicy && isRedirectStatus(status, request.methodKeepingRedirectsOnly)) target = (*exchange)->redirectTarget();
    if (!target) {
      HTTPClientReply reply;
      reply.status = status;
      reply.retryAfter = (*exchange)->retryAfter();
      if (!request.acceptCompressed) {
        reply.contentLength = (*exchange)->contentLength();
        reply.body = std::move(*exchange);
        return reply;
      }
      auto coding = contentCodingOf((*exchange)->contentEncoding());
      if (!coding) {
        if (failure != nullptr) *failure = HTTPFailure::encoding;
        return fail(coding.error());
      }
      if (*coding == ContentCoding::identity) reply.contentLength = (*exchange)->contentLength();
      reply.body = decodedBody(std::move(*exchange), *coding);
      return reply;
    }
    if (auto allowed = request.redirectPolicy(chain, *target); !allowed) {
      if (failure != nullptr) *failure = HTTPFailure::other;
      return fail(allowed.error());
    }
    url = *target;
  }
}

std::optional<std::string> proxyVariable(std::string_view upper, std::string_view lower) {
  for (auto name : {upper, lower}) {
    if (auto value = environmentVariable(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool bypassedByNoProxy(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (equalFoldASCII(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFoldASCII(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace zarmo::os
