/*
 * Checks how JSON text is read into requests, settings and value trees, and how values are written
 * back out. Requests are read from the first value and ignore what follows, while settings must be
 * one whole object. Below them, parseWhole and parseFirst build a tree under fixed limits, and
 * scan walks the text for one member without building a tree. Most tests run a table of inputs
 * with the expected outcome.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/request.h"
#include "app/settings.h"
#include "base/json.h"

namespace zarmo {
namespace {

// Field names match in any case, and a later duplicate wins unless it is null, which leaves the
// field alone: "a" then null stays "a". Unknown members are skipped whatever they hold, but a
// known one of the wrong type fails the request.
TEST(JSONDecode, RequestRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string provider;
    bool chatgpt;
  };
  const std::vector<Case> cases = {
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
      // Text after the first value is not read, a NUL byte included.
      {R"({"providerName":"a"})" + std::string(1, '\0') + "{", true, "a", false},
      {std::string(1, '\0') + "{}", false, "", false},
      {R"({"providerName":"\uD83D!"})", true, "\xEF\xBF\xBD!", false},
      {R"({"x":[1e400,-1E400,-123456789012345678901234567890e300]})", true, "", false},
  };
  for (const Case& c : cases) {
    auto request = decodeRequest(c.body);
    // An assertion and not an expectation, because the request is dereferenced below.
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
  // The text has no such member, so this is the default that decoding leaves in place.
  EXPECT_EQ(settings->reasoning, "medium");
  // The second object makes this fail, where decodeRequest would stop after the first.
  EXPECT_FALSE(decodeSettings(R"({"brand":"X"} {})").has_value());
  EXPECT_FALSE(decodeSettings(R"({"brand":true})").has_value());
}

// A NUL byte after the value is text after the value; RFC 8259's lone surrogate escapes and numbers
// beyond a double's range are read.
TEST(JSONDecode, WholeTextEdgeCases) {
  struct Case {
    std::string text;
    bool ok;
    std::string brand;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string object = R"({"brand":"X"})";
  const std::vector<Case> cases = {
      {object + '\0' + "garbage", false, ""},
      {object + " " + '\0', false, ""},
      {object + '\0', false, ""},
      {R"({"brand":"X)" + std::string(1, '\0') + R"("})", false, ""},
      {"{\"brand\":\"X\"} garbage", false, ""},
      {"{\"brand\":\"X\"} \r\n", true, "X"},
      {R"({"brand":"\uD83DX\uDE00"})", true, fffd + "X" + fffd},
      {R"({"brand":"\uDBFF\uDBFF\uDFFF"})", true, fffd + "\xF4\x8F\xBF\xBF"},
      {R"({"brand":"\\uD83D"})", true, "\\uD83D"},
      {R"({"b\uD800":1e400,"brand":"X","n":)" + std::string(400, '7') + "}", true, "X"},
      {R"({"brand":1e400})", false, ""},
      {R"({"brand":"X"} 1e400)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto settings = decodeSettings(c.text);
    // A mismatch can go either way, so error() is asked only when decoding failed.
    ASSERT_EQ(settings.has_value(), c.ok) << (settings ? "" : settings.error().message);
    if (c.ok) {
      EXPECT_EQ(settings->brand, c.brand);
    }
  }

  // Numbers beyond a double's range come back infinite, keeping their sign and their place.
  auto numbers = json::parseWhole(R"([1e400,-1e400,2,)" + std::string(400, '9') + ",-0.5e-400]");
  ASSERT_TRUE(numbers) << numbers.error().message;
  ASSERT_EQ(numbers->items.size(), 5u);
  EXPECT_EQ(numbers->items[0].kind, json::Value::Kind::Float);
  EXPECT_EQ(numbers->items[0].floating, std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers->items[1].floating, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(numbers->items[2].unsignedInteger, 2u);
  EXPECT_EQ(numbers->items[3].floating, std::numeric_limits<double>::infinity());
  // -0.5e-400 is too small for a double and becomes zero; the comparison holds for negative zero
  // too.
  EXPECT_EQ(numbers->items[4].floating, 0.0);
  std::int64_t size = 0;
  // The infinite value is no integer, so reading it into one fails.
  EXPECT_FALSE(json::ObjectReader().field("size", size).read(*json::parseWhole(R"({"size":1e400})")));
}

// A tree costs far more than its text: the reader refuses past the limits on values, nesting and
// bytes, and the scan reads any size of those within kMaxBytes keeping nothing but its member.
TEST(JSONDecode, LimitsOfTheTreeAndTheScan) {
  // Writes an array of count zeros, which makes count + 1 values in the tree.
  auto zeros = [](std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  // 49,999 zeros and their array are exactly the 50,000 allowed; the next call has one more and is
  // refused.
  EXPECT_TRUE(json::parseWhole(zeros(json::kMaxValues - 1)));  // the array is a value too
  auto many = json::parseWhole(zeros(json::kMaxValues));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "json: more than 50000 values");
  EXPECT_FALSE(json::parseFirst(R"({"a":)" + zeros(json::kMaxValues) + "}"));
  EXPECT_FALSE(json::parseWhole(std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']')));
  EXPECT_FALSE(json::parseWhole(""" + std::string(json::kMaxBytes, 'x') + """));

  struct Case {
    std::string text;
    bool wellFormed;
    // Arrays, objects and scalars count, member names do not: the first case has two objects and
    // two strings, so 4.
    std::size_t values;
    std::optional<std::string> type;
  };
  // Eight times as many zeros as a tree may hold, which the scan still has to read.
  const std::string bomb = zeros(400'000);
  const std::vector<Case> cases = {
      {R"({"type":"response.completed","response":{"type":"inner"}})", true, 4, "response.completed"},
      {R"({"type":"a","x":[{"type":"b"}],"type":"c"})", true, 6, "c"},
      {R"({"Type":"a","type":1})", true, 3, std::nullopt},
      {R"({"pad":)" + bomb + R"(,"type":"response.failed"})", true, 400'003, "response.failed"},
      {bomb, true, 400'001, std::nullopt},
      {R"({"type":"a"} x)", false, 0, std::nullopt},
      {R"({"type":"a")", false, 0, std::nullopt},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'), false, 0, std::nullopt},
      {std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'), true, json::kMaxDepth, std::nullopt},
      {std::string(R"({"type":"a"})") + '\0', false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut short because the large text is about 800,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 80));
    json::Scan scan = json::scan(c.text, "type");
    EXPECT_EQ(scan.wellFormed, c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(scan.values, c.values);
    }
    // Checked for malformed text too: in {"type":"a"} x the member was seen, yet nothing is
    // reported. Only a top-level string under the exact name counts, and the last one wins.
    EXPECT_EQ(scan.member, c.type);
  }
}

TEST(JSONEncode, EscapesAndReplacement) {
  // The ordered kind keeps insertion order, so "z" is written before "a".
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
  // The text with a NUL gives its length, 5, since the literal would otherwise end at "nul". The
  // last two hold broken UTF-8: a stray byte and a sequence cut short.
  const std::vector<std::string> texts = {
      "", "gpt-4o", "a b~", "q\"uote", "back\\slash", "<a&b>", std::string("nul\0x", 5),
      "\t\n\r\b\f\x01\x1F\x7F", "模型", "\xE2\x80\xA8", "bad\xFFtext", "\xC3"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Starts with a character already in place to show that the writer appends and does not
    // overwrite.
    std::string out = "[";
    json::appendString(out, text);
    EXPECT_EQ(out, "[" + json::encodeCompact(text));
  }
}

}  // namespace
}  // namespace zarmo
