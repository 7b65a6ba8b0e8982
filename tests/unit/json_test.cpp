#include <gtest/gtest.h>

#include "app/request.h"
#include "app/settings.h"
#include "base/json.h"

namespace zarmo {
namespace {

TEST(JSONDecode, RequestRules) {
  struct Case {
    const char* body;
    bool ok;
    std::string provider;
    bool chatgpt;
  };
  const Case cases[] = {
      {"{}", true, "", false},
      {"{} trailing text", true, "", false},
      {R"({"PROVIDERNAME":"a","providername":"b"})", true, "b", false},
      {R"({"providerName":"a","providerName":null})", true, "a", false},
      {R"({"chatgpt":true,"unknown":[1,{"x":2}]})", true, "", true},
      {R"({"chatgpt":"yes"})", false, "", false},
      {R"({"providerName":1})", false, "", false},
      {"", false, "", false},
      {"{", false, "", false},
      {"[]", false, "", false},
      {"null", true, "", false},
  };
  for (const Case& c : cases) {
    auto request = decodeRequest(c.body);
    ASSERT_EQ(request.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(request->providerName, c.provider) << c.body;
      EXPECT_EQ(request->chatGPT, c.chatgpt) << c.body;
    }
  }
}

TEST(JSONDecode, SettingsNeedOneWholeObject) {
  auto settings = decodeSettings(R"({"BRAND":"X","extra":1})");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->brand, "X");
  EXPECT_EQ(settings->reasoning, "medium");
  EXPECT_FALSE(decodeSettings(R"({"brand":"X"} {})").has_value());
  EXPECT_FALSE(decodeSettings(R"({"brand":true})").has_value());
}

TEST(JSONEncode, EscapesAndReplacement) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = "<a&b>\xE2\x80\xA8\xE2\x80\xA9";
  value["a"] = std::string("bad\xFFtext");
  value["list"] = nlohmann::ordered_json::array();
  EXPECT_EQ(json::encodeCompact(value),
            R"({"z":"\u003ca\u0026b\u003e\u2028\u2029","a":"bad)"
            "\xEF\xBF\xBD"
            R"(text","list":[]})");
  EXPECT_EQ(json::encodeIndented(value).substr(0, 8), "{\n  \"z\":");
}

// The one-pass string writer must give the bytes of the compact form for any text.
TEST(JSONEncode, AppendStringMatchesTheCompactForm) {
  const std::vector<std::string> texts = {
      "", "gpt-4o", "a b~", "q\"uote", "back\\slash", "<a&b>", std::string("nul\0x", 5),
      "\t\n\r\b\f\x01\x1F\x7F", "模型", "\xE2\x80\xA8", "bad\xFFtext", "\xC3"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string out = "[";
    json::appendString(out, text);
    EXPECT_EQ(out, "[" + json::encodeCompact(text));
  }
}

}  // namespace
}  // namespace zarmo
