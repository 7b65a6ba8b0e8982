// listModels against a fake provider on 127.0.0.1 (plain HTTP is allowed for loopback hosts), and
// the parsing of model list bodies.
#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <thread>

#include "base/json.h"
#include "connection/model_list.h"
#include "job/request.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

Request connection(std::string baseURL, std::string key) {
  Request request;
  request.baseURL = std::move(baseURL);
  request.key = std::move(key);
  return request;
}

using namespace std::chrono_literals;
using test::CannedReply;
using test::ReceivedRequest;
using test::TestServer;

const std::string kRefusedShape = "上游没有返回标准的模型列表";
const std::string kNoIDs = "上游未提供模型列表，可手动填写准确模型 ID";

class ModelListTest : public ::testing::Test {
 protected:
  void serve(CannedReply reply) {
    server_ = std::make_unique<TestServer>([reply](const ReceivedRequest&) { return reply; });
  }
  Result<ModelList> query(std::string key = "sk-test", std::string path = "/v1/") {
    return listModels(Context(), connection(server_->url(path), std::move(key)));
  }
  std::unique_ptr<TestServer> server_;
  test::ScopedEnv noProxy_{"HTTP_PROXY", "http://127.0.0.1:1"};  // loopback must bypass it
};

TEST_F(ModelListTest, AsksTheModelsEndpointWithTheKeyAcceptAndCodexsIdentity) {
  serve({.body = R"({"object":"list","DATA":[{"id":"b"},{"ID":"a","owned_by":"x"},{"id":"b"},)"
                 R"({"id":""},{"id":")" + std::string(257, 'x') + R"("},{"id":"B"},null,{}]})"});
  auto ids = query("  sk-test \t");
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->ids, (std::vector<std::string_view>{"B", "a", "b"}));

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/models");
  std::vector<std::pair<std::string, std::string>> headers(seen[0].headers.begin() + 1,
                                                           seen[0].headers.end());
  ClientIdentity desktop = clientIdentity(CodexClient::desktop);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-test"},
                                                                      {"Accept", "application/json"},
                                                                      {"originator", desktop.originator},
                                                                      {"User-Agent", desktop.userAgent}}));
}

// A refusal that names its cause says so in the connection check's words: a relay that admits
// only Codex's clients is not a wrong key.
TEST_F(ModelListTest, RefusalsNameTheCheckCauses) {
  struct Case {
    CannedReply reply;
    std::string saying;
  } cases[] = {
      {{.status = 401, .body = R"({"error":{"message":"Incorrect API key"}})"}, "模型列表：服务拒绝了 API 密钥（HTTP 401）"},
      {{.status = 403, .body = R"({"error":{"type":"forbidden_error","message":"This account only allows Codex official clients"}})"},
       "模型列表：服务只接受 Codex 官方客户端（HTTP 403）"},
      {{.status = 426, .body = "Upgrade Required"}, "模型列表：服务不接受这个版本的 Codex 客户端（HTTP 426）"},
      {{.status = 500, .body = "oops"}, "模型列表返回 HTTP 500；请核对密钥权限和地址"},
  };
  for (const Case& c : cases) {
    serve(c.reply);
    auto ids = query();
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().message.starts_with(c.saying)) << ids.error().message;
  }
}

TEST_F(ModelListTest, RequestErrorsComeBeforeAnyNetworkAccess) {
  serve({.body = R"({"data":[{"id":"a"}]})"});
  for (std::string key : {std::string(), std::string("  "), std::string("sk-\nrest"), std::string("sk-\rrest"),
                          std::string("sk-\0x", 4)}) {
    auto ids = query(key);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message, "请先填写密钥");
  }
  auto endpoint = query("sk", "/v1/models");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message, "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ModelListTest, RepliesThatAreNotAModelList) {
  struct Case {
    CannedReply reply;
    std::string message;
  };
  const std::string exact = R"({"data":[{"id":"a"}]})";
  const std::string padded = exact + std::string(kModelListLimit - exact.size(), ' ');
  std::vector<Case> cases = {
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "模型列表返回 HTTP 302；请核对密钥权限和地址"},
      {{.body = padded + " "}, "响应体过大"},
      {{.body = padded + " ", .declareLength = false}, "响应体过大"},
      {{.body = R"([{"id":"a"}])"}, kRefusedShape},
      {{.body = R"({"data":[{"id":7}]})"}, kRefusedShape},
      {{.body = R"({"data":{"id":"a"}})"}, kRefusedShape},
      {{.body = R"({"data":["a"]})"}, kRefusedShape},
      {{.body = R"({"data":[{"id":"a"}]} trailing)"}, kRefusedShape},
      {{.body = "not json"}, kRefusedShape},
      {{.body = "{}"}, kNoIDs},
      {{.body = R"({"data":null})"}, kNoIDs},
      {{.body = R"({"data":[]})"}, kNoIDs},
      {{.body = R"({"data":[null,{"id":null},{"name":"x"}]})"}, kNoIDs},
      {{.body = exact, .cutAfter = 5}, ""},  // the transfer's own error text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 60) + " status " + std::to_string(c.reply.status));
    serve(c.reply);
    auto ids = query();
    ASSERT_FALSE(ids);
    if (!c.message.empty()) {
      EXPECT_EQ(ids.error().message, c.message);
    }
  }

  serve({.body = padded});  // exactly the limit is still read
  auto ids = query();
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->ids, std::vector<std::string_view>{"a"});
}

// Bodies whose IDs sit where a reader that only tracks depth or names could go wrong.
TEST(ParseModelList, ReadsOnlyTheEntriesOfTheLastData) {
  // Three containers lead to an entry's members; the reader allows 512 open at once.
  const std::string deep = std::string(509, '[') + std::string(509, ']');
  const std::string longest(256, 'y');
  struct Case {
    std::string body;
    std::vector<std::string_view> ids;  // empty with refused set: the shape error
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {R"({"data":[{"id":"a"}],"Data":[{"id":"b"}]})", {"b"}},
      {R"({"data":[{"id":"a"}],"data":null})", {"a"}},
      {R"({"data":[{"id":"a"}],"data":[]})", {}},
      {R"({"data":[{"id":"a","iD":"b"},{"id":"c","id":null},{"id":"d","id":""}]})", {"b", "c"}},
      {R"({"data":[{"id":")" + longest + R"("},{"id":")" + longest + R"(y"}]})", {longest}},
      {R"({"data":[{"id":"\u0041\"\u6a21"},{"id":"\ud83d\ude00"}]})", {"A\"模", "\xF0\x9F\x98\x80"}},
      {R"({"data":[{"id":"\ud800"}]})", {"\xEF\xBF\xBD"}},
      {R"({"x":{"data":[{"id":"no"}]},"data":[{"meta":{"id":"no","data":[1]},"id":"m"},null]})", {"m"}},
      {R"({"data":[{"id":"m","x":)" + deep + "}]}", {"m"}},
      {R"({"data":[{"id":"m","x":[)" + deep + "]}]}", {}, true},
      {R"({"data":[{"id":"a"}],"data":{}})", {}, true},
      {R"({"data":[{"id":"a"},[]]})", {}, true},
      {R"({"data":[{"id":["a"]}]})", {}, true},
      {R"({"data":[{"id":"a"}],"data":"x"})", {}, true},
      {R"("data")", {}, true},
      {R"({"data":[{"id":"a"}]},)", {}, true},
      {"{\"data\":[{\"id\":\"\xFF\"}]}", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto list = parseModelList(c.body);
    if (c.refused) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, kRefusedShape);
      continue;
    }
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->ids, c.ids);
  }
}

// The model list is read by its own scanner, not by the JSON reader; both must accept exactly the
// same texts. Each case is checked against the reader as well, so a wrong expectation shows.
TEST(ParseModelList, AcceptsTheTextsTheJSONReaderAccepts) {
  auto inEntry = [](const std::string& value) {
    return R"({"data":[{"id":"m","x":)" + value + "}]}";
  };
  const std::string plain = R"({"data":[{"id":"m"}]})";
  struct Case {
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + plain, true},
      {" \t\r\n{ \"d\\u0041ta\" : [ { \"\\u0069D\" : \"m\" } ] } \r\n", true},
      {inEntry("[0,-0,-0.0e+5,123.456E-7,1e-400,true,false,null,{}]"), true},
      {inEntry(std::string(308, '9')), true},
      {inEntry("1e400"), true},
      {inEntry("-1E+400"), true},
      {inEntry(std::string(400, '9')), true},
      {inEntry("-" + std::string(400, '9') + ".5"), true},
      {inEntry(R"("\uDC00")"), true},
      {inEntry(R"("\uD83D")"), true},
      {inEntry(R"("\uD800\u0041\uD800\uD800\uDC00\uE000\uDC00")"), true},
      {R"({"d\uD800":1,"data":[{"id":"m","\uDFFF":"\uDBFF"}]})", true},
      {inEntry(R"("\u0000\/\b\f\n\r\t\"\\ \u00e9\uD83D\uDE00")"), true},
      {inEntry("\"\x7F\xC3\xA9\xE6\xA8\xA1\xF0\x9F\x98\x80 still plain past sixteen bytes\""), true},
      {"\xEF\xBB" + plain, false},
      {" \xEF\xBB\xBF" + plain, false},
      {"\xEF\xBB\xBF", false},
      {"", false},
      {" ", false},
      {plain + " {}", false},
      {plain + std::string("\0", 1), false},
      {plain + std::string(" \0 not read", 11), false},
      {inEntry("1e400 " + std::string("\0", 1)), false},
      {inEntry("1e400x"), false},
      {inEntry("[1-1E+400]"), false},
      {inEntry("[0-1e400]"), false},
      {inEntry("1e"), false},
      {inEntry("01"), false},
      {inEntry("1."), false},
      {inEntry(".5"), false},
      {inEntry("+1"), false},
      {inEntry("-"), false},
      {inEntry("1e+"), false},
      {inEntry("NaN"), false},
      {inEntry("tru"), false},
      {inEntry("nulll"), false},
      {inEntry("'m'"), false},
      {inEntry("[1,]"), false},
      {inEntry("{\"a\":1,}"), false},
      {inEntry("{\"a\" 1}"), false},
      {inEntry("/**/1"), false},
      {inEntry("\"\x01\""), false},
      {inEntry("\"a\\x\""), false},
      {inEntry(R"("\u12")"), false},
      {inEntry(R"("\uD800\uZZZZ")"), false},
      {inEntry(R"("\uD800\u")"), false},
      {inEntry(R"("\uD800)"), false},
      {inEntry("\"\xC0\xAF\""), false},
      {inEntry("\"\xED\xA0\x80\""), false},
      {inEntry("\"\xF4\x90\x80\x80\""), false},
      {inEntry("\"\xE6\xA8\""), false},
      {inEntry("\"twenty plain bytes, then\x1F\""), false},
      {inEntry("\"twenty plain bytes, then\xFF\""), false},
      {R"({"data":[{"id":"m"}])", false},
      {R"({"data":[{"id":"m"})", false},
      {R"({"data":[{"id":"m)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(json::parseWhole(c.body).has_value(), c.accepted);
    auto list = parseModelList(c.body);
    ASSERT_EQ(list.has_value(), c.accepted);
    if (list) {
      EXPECT_EQ(list->ids, std::vector<std::string_view>{"m"});
    } else {
      EXPECT_EQ(list.error().message, kRefusedShape);
    }
  }
}

// An ID with a surrogate escape that lacks its other half keeps its entry, with U+FFFD in the
// surrogate's place, as the JSON reader reads it; IDs that then match are one.
TEST(ParseModelList, LoneSurrogatesInIDsReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string body =
      R"({"data":[{"id":"a\uD83D"},{"id":"a\uDE00"},{"id":"\uDC00b"},{"id":"c\uD800\uD800\uDC00"},)"
      R"({"id":"d\uDBFF\u0041"},{"id":"e\uD83D\uDE00"}]})";
  auto list = parseModelList(body);
  ASSERT_TRUE(list) << list.error().message;
  const std::vector<std::string> expected = {"a" + fffd, "c" + fffd + "\xF0\x90\x80\x80",
                                             "d" + fffd + "A", "e\xF0\x9F\x98\x80", fffd + "b"};
  EXPECT_EQ(std::vector<std::string>(list->ids.begin(), list->ids.end()), expected);

  // The JSON reader gives the same texts.
  auto tree = json::parseWhole(body);
  ASSERT_TRUE(tree);
  std::vector<std::string> read;
  for (const json::Value& entry : tree->members[0].second.items) read.push_back(entry.members[0].second.string);
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  EXPECT_EQ(read, expected);
}

// An escaped ID counts by its decoded bytes; the order is by bytes, whatever prefix IDs share.
TEST(ParseModelList, EscapedIDsAndOrder) {
  std::string escaped254;
  for (int i = 0; i < 254; ++i) escaped254 += "\\u0079";
  auto list = parseModelList(R"({"data":[{"id":"p/)" + escaped254 + R"("},{"id":"p/)" +
                             escaped254 + R"(y"},{"id":"p/b"},{"id":"p/a\u0000"},{"id":"p/a"},)"
                             R"({"id":"p/ab"},{"id":"p/a\u0000"},{"id":"p/\u00e9"},)"
                             R"({"id":"p/abcdefghij2"},{"id":"p/abcdefghij1"},{"id":"p/abcdefghi"}]})");
  ASSERT_TRUE(list) << list.error().message;
  const std::vector<std::string> expected = {
      "p/a",         std::string("p/a\0", 4), "p/ab", "p/abcdefghi", "p/abcdefghij1",
      "p/abcdefghij2", "p/b", "p/" + std::string(254, 'y'), "p/\xC3\xA9"};
  EXPECT_EQ(std::vector<std::string>(list->ids.begin(), list->ids.end()), expected);
}

TEST_F(ModelListTest, NoReplyAndCancellationGiveTheConnectionMessage) {
  const std::string message = "连接失败，请检查网络、代理和地址";
  auto refused = listModels(Context(), connection("http://127.0.0.1:1", "k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, message);

  serve({.body = R"({"data":[{"id":"a"}]})", .delay = 20s});
  Context page;
  auto pending = std::async(std::launch::async, [&] {
    return listModels(page, connection(server_->url("/v1"), "k"));
  });
  std::this_thread::sleep_for(300ms);
  page.cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, message);
}

}  // namespace
}  // namespace zarmo
