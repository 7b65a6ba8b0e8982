// A console program that drives the WinHTTP client under Wine for tests/wine/http_wine_test.cpp.
// It prints one line: "ok" plus what it got, or "error=" and the error's text as lower-case hex.
//
//   http_probe trust CA_PEM_FILE                     adds the CA to the current user's roots
//   http_probe models BASE_URL KEY                   -> ok=ID,ID,...
//   http_probe download URL DEST DIGEST|- LIMIT      -> ok
//   http_probe get URL [TIMEOUT_MS]                  -> ok=STATUS, or the client's own error
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/request.h"
#include "base/path.h"
#include "base/text.h"
#include "connection/model_list.h"
#include "integration/download.h"
#include "os/http_client.h"
#include "os/windows/wide.h"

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
  if (args.size() == 5 && args[0] == "download") {
    std::string digest = args[3] == "-" ? "" : args[3];
    return report(downloadFile(Context(), args[1], pathFromUTF8(args[2]), digest,
                               std::stoll(args[4])));
  }
  print("usage: http_probe trust|models|download ...");
  return 2;
}
