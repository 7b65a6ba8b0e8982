/*
 * Sends a request and follows its redirects one exchange at a time, until a reply is final or
 * something fails. Each hop gets its own exchange, and the redirect policy judges the next address
 * before it is contacted. The final exchange becomes the reply's body, behind a decoder if
 * compressed replies were accepted and the server used a coding. The proxy helpers at the end
 * stand apart from this loop: they read the proxy variables and match a host against a bypass
 * list.
 */
#include "os/http_client.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "os/content_decoding.h"
#include "os/http_exchange.h"
#include "os/os.h"

namespace zarmo::os {
namespace {

bool isRedirectStatus(int status, bool methodKeepingOnly) {
  // 307 and 308 require the method to be repeated, while the other three let a client change a
  // POST into a GET.
  if (status == 307 || status == 308) return true;
  return !methodKeepingOnly && (status == 301 || status == 302 || status == 303);
}

bool isCredential(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Cookie") ||
         equalFoldASCII(name, "Proxy-Authorization");
}

// The port a URL reaches, its scheme's default when it names none.
std::string portOf(const URL& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  return url.scheme == "http" ? "80" : "";
}

// The address to request for a Location: resolved against the URL that answered, without a
// fragment (it is never sent). Empty when the Location does not resolve.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location) {
  auto resolved = resolveReference(from, location);
  if (!resolved) return std::nullopt;
  auto target = parseURL(*resolved);
  if (!target) return std::nullopt;
  target->hasFragment = false;
  target->fragment.clear();
  return composeURL(*target);
}

}  // namespace

bool keepsCredentials(const std::string& from, const std::string& to) {
  auto a = parseURL(from);
  auto b = parseURL(to);
  // An address that cannot be parsed counts as a different place.
  if (!a || !b) return false;
  return equalFoldASCII(a->hostName(), b->hostName()) && portOf(*a) == portOf(*b);
}

Result<HTTPClientReply> sendHTTPRequest(const Context& context, const HTTPClientRequest& request,
                                        HTTPFailure* failure) {
  // Fixed once before the loop, so all hops share one time budget instead of each starting a new
  // one.
  auto deadline = std::min(context.deadline(), std::chrono::steady_clock::now() + request.timeout);
  const HTTPClientRequest* sent = &request;
  HTTPClientRequest offering;
  if (request.acceptCompressed) {
    offering = request;
    // Added to a copy, since the caller's request is const. `sent` points to whichever of the two
    // applies, and both outlive the loop.
    offering.headers.emplace_back("Accept-Encoding", std::string(kOfferedEncodings));
    sent = &offering;
  }
  // A hop that leaves the host or port goes without the credentials; the next hop starts again
  // from the request's own headers.
  HTTPClientRequest withoutCredentials = *sent;
  std::erase_if(withoutCredentials.headers, [](const auto& header) { return isCredential(header.first); });
  std::vector<std::string> chain;
  std::string url = request.url;
  const HTTPClientRequest* hop = sent;
  while (true) {
    auto exchange = startHTTPExchange(context, deadline, *hop, url, failure);
    if (!exchange) return fail(exchange.error());
    // Appended before the policy is asked, so the chain it sees ends with the URL that has just
    // answered.
    chain.push_back(url);
    int status = (*exchange)->status();
    std::optional<std::string> target;
    // Without a policy no redirect is followed. A missing or unresolvable Location leaves `target`
    // empty too, and the redirect reply itself is then returned.
    if (request.redirectPolicy && isRedirectStatus(status, request.methodKeepingRedirectsOnly)) {
      if (auto location = (*exchange)->location()) target = redirectTarget(url, *location);
    }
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
      // The announced length counts encoded bytes, so it is passed on only when the body is not
      // encoded; otherwise it would disagree with what the caller reads.
      if (*coding == ContentCoding::identity) reply.contentLength = (*exchange)->contentLength();
      reply.body = decodedBody(std::move(*exchange), *coding);
      return reply;
    }
    // The loop has no hop limit of its own: the policy has to refuse at some point if servers
    // redirect in a circle.
    if (auto allowed = request.redirectPolicy(chain, *target); !allowed) {
      if (failure != nullptr) *failure = HTTPFailure::other;
      return fail(allowed.error());
    }
    hop = keepsCredentials(url, *target) ? sent : &withoutCredentials;
    url = *target;
  }
}

std::optional<std::string> proxyVariable(std::string_view upper, std::string_view lower) {
  for (auto name : {upper, lower}) {
    // A variable set to an empty value counts as unset, so the second name is still tried; `upper`
    // wins when both have a value.
    if (auto value = environmentVariable(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool bypassedByNoProxy(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = trimSpace(list.substr(0, comma));
    // After the last entry the rest becomes empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (equalFoldASCII(host, entry)) return true;
    // Matches subdomains on a label boundary. For the entry example.com, api.example.com has a dot
    // at index 15 - 11 - 1 = 3 and matches, while notexample.com has a "t" at index 2 and does
    // not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equalFoldASCII(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace zarmo::os
