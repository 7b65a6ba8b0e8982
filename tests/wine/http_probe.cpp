// A console program that drives the WinHTTP client under Wine for tests/wine/http_wine_test.cpp.
// It prints one line: "ok" plus what it got, or "error=" and the error's text as lower-case hex.
//
//   http_probe trust CA_PEM_FILE                     adds the CA to the current user's roots
//   http_probe models BASE_URL KEY                   -> ok=ID,ID,...
//   http_probe download URL DEST DIGEST|- LIMIT      -> ok
//   http_probe get URL [TIMEOUT_MS]                  -> ok=STATUS, or the client's own error
//   http_probe fetch METHOD URL BODY|- GZIP(0|1) TIMEOUT_MS
//                                                    -> ok=STATUS BODY, or error=KIND: TEXT
//   http_probe check BASE_URL KEY MODEL REASONING    -> ok=VERDICT MESSAGE_HEX (the connection check)
//   http_probe resolve                               -> ok=COUNT when every case of the shared
//                                                    table of reference resolution holds
//   http_probe redirect URL                          POST with credentials, every redirect
//                                                    followed -> ok=STATUS
//   http_probe cancel URL COUNT FIRST_MS STEP_MS     COUNT concurrent GETs that read their body;
//                                                    the i-th is cancelled FIRST_MS + i*STEP_MS
//                                                    after the start -> ok=OUTCOME|...;slowest=MS
//                                                    (OUTCOME: KIND, "read TEXT" or "ok STATUS";
//                                                    MS: the longest wait from a cancel to its end)
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/request.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "connection/connection_check.h"
#include "connection/model_list.h"
#include "integration/download.h"
#include "os/http_client.h"
#include "os/windows/wide.h"
#include "support/redirect_cases.h"

namespace {

using namespace zarmo;

void print(const std::string& line) {
  std::string bytes = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

int report(const Status& status, const std::string& okLine = "ok") {
  print(status ? okLine : "error=" + hexLower(status.error().message));
  return 0;
}

Status trust(const std::string& pemFile) {
  std::ifstream in(pathFromUTF8(pemFile), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return fail("not a PEM certificate");
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return fail("cannot open the root store");
  BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) return fail("cannot add the certificate");
  return {};
}

std::string failureName(os::HTTPFailure failure) {
  switch (failure) {
    case os::HTTPFailure::unreachable: return "unreachable";
    case os::HTTPFailure::tls: return "tls";
    case os::HTTPFailure::timeout: return "timeout";
    case os::HTTPFailure::cancelled: return "cancelled";
    case os::HTTPFailure::encoding: return "encoding";
    case os::HTTPFailure::other: break;
  }
  return "other";
}

// Sends the request and reads its whole body: "ok STATUS BODY", "KIND: TEXT" when the send failed,
// or "read TEXT" when the body failed.
std::string exchange(const Context& context, const os::HTTPClientRequest& request) {
  os::HTTPFailure failure = os::HTTPFailure::other;
  auto reply = os::sendHTTPRequest(context, request, &failure);
  if (!reply) return failureName(failure) + ": " + reply.error().message;
  std::string body;
  char buffer[16 * 1024];
  while (true) {
    auto got = reply->body->read(buffer);
    if (!got) return "read " + got.error().message;
    if (*got == 0) break;
    body.append(buffer, *got);
  }
  return "ok " + std::to_string(reply->status) + " " + body;
}

std::string cancelInTurn(const std::string& url, int count, int firstMs, int stepMs) {
  using Clock = std::chrono::steady_clock;
  std::vector<Context> contexts(count);
  std::vector<std::string> outcomes(count);
  std::vector<Clock::time_point> ended(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::string outcome = exchange(contexts[i], os::HTTPClientRequest{.url = url});
      outcomes[i] = outcome.substr(0, outcome.find(':'));
      if (outcome.starts_with("ok ")) outcomes[i] = outcome.substr(0, outcome.find(' ', 3));
      ended[i] = Clock::now();
    });
  }
  auto start = Clock::now();
  std::vector<Clock::time_point> cancelled(count);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(firstMs + i * stepMs));
    cancelled[i] = Clock::now();
    contexts[i].cancel();
  }
  for (auto& thread : threads) thread.join();
  std::string line = "ok=";
  std::int64_t slowest = 0;
  for (int i = 0; i < count; ++i) {
    line += (i == 0 ? "" : "|") + outcomes[i];
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ended[i] - cancelled[i]);
    slowest = std::max<std::int64_t>(slowest, wait.count());
  }
  return line + ";slowest=" + std::to_string(slowest);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(zarmo::os::fromWide(argv[i]));
  if (args.size() == 2 && args[0] == "trust") return report(trust(args[1]));
  if (args.size() == 3 && args[0] == "models") {
    Request request;
    request.baseURL = args[1];
    request.key = args[2];
    auto list = listModels(Context(), request);
    if (!list) return report(fail(list.error()));
    std::string joined;
    for (std::string_view id : list->ids) (joined += joined.empty() ? "" : ",") += id;
    return report({}, "ok=" + joined);
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "get") {
    os::HTTPClientRequest request{.url = args[1]};
    if (args.size() == 3) request.timeout = std::chrono::milliseconds(std::stoll(args[2]));
    auto reply = os::sendHTTPRequest(Context(), request);
    if (!reply) return report(fail(reply.error()));
    return report({}, "ok=" + std::to_string(reply->status));
  }
  if (args.size() == 6 && args[0] == "fetch") {
    os::HTTPClientRequest request{.method = args[1], .url = args[2]};
    if (args[3] != "-") request.body = args[3];
    request.acceptCompressed = args[4] == "1";
    request.timeout = std::chrono::milliseconds(std::stoll(args[5]));
    std::string outcome = exchange(Context(), request);
    if (outcome.starts_with("ok ")) return report({}, "ok=" + outcome.substr(3));
    return report(fail(outcome));
  }
  if (args.size() == 5 && args[0] == "check") {
    Connection connection{.providerName = "Probe", .baseURL = args[1], .model = args[3],
                          .key = args[2], .reasoning = args[4]};
    CheckOutcome outcome = checkConnection(Context(), connection);
    return report({}, "ok=" + std::string(verdictWord(outcome.verdict)) + " " + hexLower(outcome.message));
  }
  if (args.size() == 1 && args[0] == "resolve") {
    int count = 0;
    for (const auto& c : test::kURLResolutionCases) {
      auto resolved = resolveReference(c.base, c.reference);
      std::optional<std::string> expected;
      if (c.resolved) expected = std::string(*c.resolved);
      if (resolved != expected) {
        return report(fail(std::string(c.base) + " + " + std::string(c.reference) + " gave " +
                           resolved.value_or("(none)")));
      }
      ++count;
    }
    return report({}, "ok=" + std::to_string(count));
  }
  if (args.size() == 2 && args[0] == "redirect") {
    os::HTTPClientRequest request = test::credentialedPost(args[1]);
    auto reply = os::sendHTTPRequest(Context(), request);
    if (!reply) return report(fail(reply.error()));
    return report({}, "ok=" + std::to_string(reply->status));
  }
  if (args.size() == 5 && args[0] == "cancel") {
    print(cancelInTurn(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4])));
    return 0;
  }
  if (args.size() == 5 && args[0] == "download") {
    std::string digest = args[3] == "-" ? "" : args[3];
    return report(downloadFile(Context(), args[1], pathFromUTF8(args[2]), digest,
                               std::stoll(args[4])));
  }
  print("usage: http_probe trust|models|download ...");
  return 2;
}
