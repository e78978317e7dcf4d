// The library frame: lists, JSON predicates, bearer values, the body escaper, identifiers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "fixture.h"
#include "json_holder.h"
#include "json_text.h"
#include "microsecond_clock.h"
#include "net_uuid.h"
#include "telora.h"
#include "util.h"

namespace telora::testing {
namespace {

// An entry needs both a name and a value. Three of the additions below lack a text or a list and
// must change nothing, which leaves two entries.
TEST(KeyValueParams, CopiesAndKeepsOrderAndIgnoresMissingTexts) {
  EXPECT_EQ(createKeyValueParams("k", std::nullopt), nullptr);
  EXPECT_EQ(createKeyValueParams(std::nullopt, "v"), nullptr);
  std::string key = "a";
  std::unique_ptr<KeyValueParams> list = createKeyValueParams(key, "1");
  // Changing the caller's string after the call shows that the list holds its own copy.
  key = "changed";
  addKeyValueParams(list.get(), std::nullopt, "x");
  addKeyValueParams(list.get(), "b", std::nullopt);
  // A repeated name is appended as a second entry and does not replace the first.
  addKeyValueParams(list.get(), "a", "2");
  addKeyValueParams(nullptr, "c", "3");
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].value, "1");
  EXPECT_EQ((*list)[1].value, "2");
}

TEST(JsonPredicates, AreTrueOnlyForTheirOwnType) {
  // The holder owns the parsed tree and the item pointers merely borrow from it, so it must live
  // to the end of the test.
  detail::JsonPtr items(cJSON_Parse(R"([false,true,null,1,"true",[],{}])"));
  const cJSON* item[7];
  for (int i = 0; i < 7; ++i) {
    item[i] = cJSON_GetArrayItem(items.get(), i);
  }
  using Predicate = bool (*)(const cJSON*);
  // Predicates stand at the index of the item they accept, so the expected answer is simply i ==
  // p. The null item has no predicate of its own, hence the gap at index 2, but it is still tried
  // against the other six. The text "true" at index 4 checks that a string is not taken for a
  // boolean.
  const Predicate predicates[] = {isJsonBooleanFalse, isJsonBooleanTrue, nullptr,     isJsonNumber,
                                  isJsonString,       isJsonArray,       isJsonObject};
  for (int p = 0; p < 7; ++p) {
    if (predicates[p] == nullptr) {
      continue;
    }
    EXPECT_FALSE(predicates[p](nullptr));
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(predicates[p](item[i]), i == p) << "predicate " << p << " item " << i;
    }
  }
}

TEST_F(LibraryTest, BearerValuesFollowTheTokens) {
  // The fixture has just reset the configuration, so no token is held and the result is empty
  // rather than a bare "Bearer ".
  EXPECT_FALSE(getConfigAuthorizationToken());
  EXPECT_FALSE(getDeviceAuthorizationToken());
  configurations.authorization_key = "user-token";
  configurations.deviceToken = "device-token";
  EXPECT_EQ(getConfigAuthorizationToken(), "Bearer user-token");
  EXPECT_EQ(getDeviceAuthorizationToken(), "Bearer device-token");
  EXPECT_EQ(telora_get_version(), VERSION);
}

TEST(Escaper, LeavesPlainTextAloneAndEscapesTheRest) {
  EXPECT_EQ(detail::jsonQuoted("plain text: 21.5 °C"), "\"plain text: 21.5 °C\"");
  EXPECT_EQ(detail::jsonQuoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
  // Texts are looked at eight bytes at a time: every length up to a few words, with each kind of byte that
  // needs escaping at every place, comes out as the escapes written one byte at a time give.
  const auto oneByOne = [](const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      char escaped[8];
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (c >= 0x20) {
        out += ch;
      } else if (const char* named = std::strchr("\b\f\n\r\t", ch); named != nullptr && ch != '\0') {
        out += '\\';
        out += "bfnrt"[named - "\b\f\n\r\t"];
      } else {
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      }
    }
    return out + "\"";
  };
  for (std::size_t length = 0; length <= 25; ++length) {
    const std::string plain(length, 'x');
    EXPECT_EQ(detail::jsonQuoted(plain), oneByOne(plain)) << length;
    EXPECT_EQ(detail::escapeFreeLength(plain), length);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char odd : {'"', '\\', '\0', '\n', '\x1f', '\x7f', '\x80', '\xff', ' '}) {
        std::string text = plain;
        text[at] = odd;
        const auto c = static_cast<unsigned char>(odd);
        const bool escaped = odd == '"' || odd == '\\' || c < 0x20;
        EXPECT_EQ(detail::jsonQuoted(text), oneByOne(text)) << length << " " << at << " " << int(c);
        EXPECT_EQ(detail::escapeFreeLength(text), escaped ? at : length) << length << " " << at << " " << int(c);
        text += odd;  // and two of them, the second at the end
        EXPECT_EQ(detail::jsonQuoted(text), oneByOne(text)) << length << " " << at << " " << int(c);
      }
    }
  }
  for (const char* number : {"0", "-1", "45.1", "9.2e3", "-0.5E-2"}) {
    EXPECT_TRUE(detail::isJsonNumberText(number)) << number;
  }
  for (const char* text : {"", "-", "01", "1.", ".5", "1e", "0x10", "1,2", "NaN", "1 "}) {
    EXPECT_FALSE(detail::isJsonNumberText(text)) << text;
  }
}

// A member read from a plain text is what cJSON finds in its tree, whenever the plain reading takes it.
TEST(PlainMember, IsWhatCJsonFinds) {
  const std::vector<const char*> texts = {
      R"({"token":"abc"})", R"( { "Token" : "abc" , "token":"def" } )", R"({"token":12})", R"({"token":null})",
      R"({"a":{"token":"inner"},"token":"outer"})", R"({"a":["]","}",{"b":[1,{"token":"x"}]}],"token":"y"})",
      R"({"TOKEN":"", "x":1})", R"({})", R"({"tokens":"no"})", R"({"token":"a\"b"})", R"({"token":"a"} extra)",
      R"(["token"])", R"("token")", R"({"token":1.5,"token":"z"})", R"({"a":true,"b":false,"token":"after words"})",
      "{\"token\":\"caf\xC3\xA9\"}", R"({"deviceToken":"d","token":"t"})"};
  for (const char* text : texts) {
    const std::optional<OptionalText> plain = detail::plainMemberText(text, "token");
    if (!plain) {
      continue;  // read through cJSON by its callers
    }
    const detail::JsonPtr tree(cJSON_ParseWithOpts(text, nullptr, 0));
    ASSERT_TRUE(cJSON_IsObject(tree.get())) << text;
    EXPECT_EQ(*plain, detail::stringMember(tree.get(), "token")) << text;
  }
  // A member inside a member, as the token information's "payload" is read.
  for (const char* text : {R"({"payload":{"exp":"1800000000","sub":"u1","accounts":[{"id":"a"}]}})",
                           R"({"Payload" : { "SUB":"u2", "exp":1 } , "payload":{"sub":"later"}})",
                           R"({"x":{"payload":{"sub":"deep"}},"payload":{"accounts":[],"sub":"top"}})"}) {
    const std::optional<std::optional<std::string_view>> payload = detail::plainMemberValue(text, "payload");
    ASSERT_TRUE(payload && *payload) << text;
    const detail::JsonPtr tree(cJSON_Parse(text));
    const cJSON* inner = cJSON_GetObjectItem(tree.get(), "payload");
    for (const char* name : {"exp", "sub"}) {
      EXPECT_EQ(detail::plainMemberText(**payload, name), std::optional<OptionalText>(detail::stringMember(inner, name)))
          << text << " " << name;
    }
  }
  // The first element of an array, as the user's first account is read.
  for (const char* text : {R"({"a":[{"id":"x","name":"n"},{"id":"y"}]})", R"({"a":[ "s" , 1]})", R"({"a":[[1,[2]],3]})",
                           R"({"a":[ ]})", R"({"a":[{"b":"]"}]})"}) {
    const detail::JsonPtr tree(cJSON_Parse(text));
    const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(tree.get(), "a"), 0);
    const std::optional<std::string_view> element = detail::plainFirstElement(**detail::plainMemberValue(text, "a"));
    if (first == nullptr) {
      EXPECT_FALSE(element) << text;
      continue;
    }
    ASSERT_TRUE(element) << text;
    const detail::JsonPrinted printed(cJSON_PrintUnformatted(first));
    std::string compact;
    ASSERT_TRUE(detail::appendPlainJson(compact, *element)) << text;
    EXPECT_EQ(compact, printed.get()) << text;
  }
  // A text looked at again after a change in place (same place, same size) is looked at anew: what was
  // plain before says nothing about it.
  std::string changing = R"({"a":"bc"})";
  std::string compact;
  EXPECT_TRUE(detail::appendPlainJson(compact, changing));
  changing[7] = '\\';
  EXPECT_FALSE(detail::isPlainJson(changing)) << changing;
  changing = R"({"a":"bc"})";
  EXPECT_TRUE(detail::isPlainJson(changing));
  changing[4] = ' ';  // {"a" "bc"}
  EXPECT_FALSE(detail::isPlainJson(changing)) << changing;
  changing = R"({"a": "b"})";
  compact.clear();
  EXPECT_TRUE(detail::appendPlainJson(compact, changing));
  EXPECT_EQ(compact, R"({"a":"b"})");
  changing[5] = '"';  // {"a":""b"}
  EXPECT_FALSE(detail::appendPlainJson(compact, changing)) << changing;
  // The texts the plain reading must leave to cJSON.
  for (const char* text : {R"({"token":"a\"b"})", R"({"token":"a"} extra)", R"(["token"])", R"("token")",
                           R"({"token":1.5,"token":"z"})", "{", ""}) {
    EXPECT_FALSE(detail::plainMemberText(text, "token")) << text;
  }
}

// Whatever the plain reading takes comes out as cJSON prints it after parsing: generated plain values with
// white space here and there, each also with one byte changed, taken out or put in.
TEST(PlainJson, WhatItTakesIsWhatCJsonPrints) {
  std::mt19937 random(20270104);
  const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto space = [&] { return pick(4) == 0 ? std::string(1, " \n\t\r"[pick(4)]) : std::string(); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = pick(depth < 4 ? 8 : 5);
    switch (kind) {
      case 0:
        return "\"" + std::string(static_cast<std::size_t>(pick(12)), std::string_view("ab \xC3\xA9/:{}[],")[pick(12)]) + "\"";
      case 1:
        // Up to 15 digits, no leading zero: as plain as a number gets.
        return (pick(2) == 0 ? "-" : "") + std::to_string(1 + pick(999999)) + (pick(8) == 0 ? "123456789" : "");
      case 2:
        return pick(3) == 0 ? "true" : pick(2) == 0 ? "false" : "null";
      case 3:
        return "\"\"";
      case 4:
        return std::to_string(pick(10));
      case 5:
      case 6: {
        std::string text = "{" + space();
        for (int n = pick(4), i = 0; i < n; ++i) {
          text += (i > 0 ? "," + space() : "") + "\"k" + std::to_string(i) + "\"" + space() + ":" + space() + value(depth + 1) + space();
        }
        return text + "}";
      }
      default: {
        std::string text = "[" + space();
        for (int n = pick(4), i = 0; i < n; ++i) {
          text += (i > 0 ? "," + space() : "") + value(depth + 1) + space();
        }
        return text + "]";
      }
    }
  };
  const auto takenAsCJsonPrints = [](const std::string& text, bool must_take) {
    std::string compact;
    const bool taken = detail::appendPlainJson(compact, text);
    EXPECT_EQ(taken, detail::isPlainJson(text)) << text;
    if (must_take) {
      EXPECT_TRUE(taken) << text;
    }
    if (!taken) {
      return;
    }
    const detail::JsonPtr tree(cJSON_ParseWithOpts(text.c_str(), nullptr, 1));
    ASSERT_TRUE(tree) << text;
    const detail::JsonPrinted printed(cJSON_PrintUnformatted(tree.get()));
    EXPECT_EQ(compact, printed.get()) << text;
  };
  const std::string odd = "{}[],:\" \\0123456789-.eEtfnu\x01\x7f\xC3";
  for (int round = 0; round < 400; ++round) {
    const std::string text = space() + value(0) + space();
    takenAsCJsonPrints(text, true);
    for (int change = 0; change < 8; ++change) {
      std::string changed = text;
      const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(changed.size())));
      switch (pick(3)) {
        case 0:
          changed[at] = odd[static_cast<std::size_t>(pick(static_cast<int>(odd.size())))];
          break;
        case 1:
          changed.erase(at, 1);
          break;
        default:
          changed.insert(at, 1, odd[static_cast<std::size_t>(pick(static_cast<int>(odd.size())))]);
      }
      takenAsCJsonPrints(changed, false);
    }
  }
  // As deep as the reading goes, and one deeper (left to cJSON).
  EXPECT_TRUE(detail::isPlainJson(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(detail::isPlainJson(std::string(33, '[') + std::string(33, ']')));
  EXPECT_TRUE(detail::isPlainJson(std::string(30, '[') + "{\"a\":{}}" + std::string(30, ']')));
  EXPECT_FALSE(detail::isPlainJson(std::string(31, '[') + "{\"a\":{}}" + std::string(31, ']')));
}

TEST(BodyWriter, FixedNumbersAreWhatPrintfGives) {
  const double values[] = {0.0, -0.0, 1.0, -150.0, 150.0, 21.5, -3.25, 0.1234567, 999999999999999.0, 1e15, -1e15,
                           123456789012.0, 1e300, -2.0e-7, 7.0};
  for (const double value : values) {
    for (const int decimals : {0, 1, 2, 6}) {
      char expected[512];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
      EXPECT_EQ(detail::BodyWriter().fixed(value, decimals).take(), expected) << value << " " << decimals;
    }
  }
}

TEST(Utf8Check, FindsTheFirstBadByteWhereverItFalls) {
  struct Tail {
    const char* bytes;
    bool valid;
  };
  const Tail tails[] = {{"", true},         {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true},
                        {"\x80", false},     {"\xE2\x82", false}, {"\xED\xA0\x80", false}};
  // The check reads eight bytes at a time through plain text: a bad byte at every place within and
  // after such a stretch, with plain text after it or not.
  for (std::size_t before = 0; before < 20; ++before) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{11}}) {
      for (const Tail& tail : tails) {
        const std::string text = std::string(before, 'a') + tail.bytes + std::string(after, 'b');
        EXPECT_EQ(detail::isValidUtf8(text), tail.valid) << ::testing::PrintToString(text);
      }
    }
  }
}

// ---- identifiers --------------------------------------------------------------------------------

std::int64_t fixedClock() { return 1500000000LL * 1000000 + 123456; }

// An identifier is 36 characters plus the terminator, but a size of 37 is still answered with the
// notice, so the buffer has 38.
std::string newIdentifier() {
  char text[38];
  get_uuid_string(text, sizeof text);
  return text;
}

TEST(BodyWriter, PlacesEveryCommaAndEscapesKeysAndTexts) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  using detail::BodyWriter;
  // The bodies are built while this table is initialised; the loop below just compares. An absent
  // member must leave no comma behind, raw text goes in unescaped, and fixed rounds to six
  // decimals, so 0.1234567 gives 0.123457. The int64 extremes would lose digits if they passed
  // through a double.
  const std::vector<Case> cases = {
      {"empty object", BodyWriter().beginObject().endObject().take(), "{}"},
      {"members",
       BodyWriter().beginObject().member("a", "x").numberMember("b", -12).booleanMember("c", true).endObject().take(),
       R"({"a":"x","b":-12,"c":true})"},
      {"absent member left out",
       BodyWriter().beginObject().member("a", OptionalText()).member("b", OptionalText("y")).endObject().take(),
       R"({"b":"y"})"},
      {"owned text member", BodyWriter().beginObject().member("s", std::string("t")).endObject().take(),
       R"({"s":"t"})"},
      {"nested",
       BodyWriter()
           .beginObject()
           .key("l")
           .beginArray()
           .beginObject()
           .endObject()
           .beginArray()
           .endArray()
           .null()
           .endArray()
           .key("o")
           .beginObject()
           .member("k", "v")
           .endObject()
           .endObject()
           .take(),
       R"({"l":[{},[],null],"o":{"k":"v"}})"},
      {"text array", BodyWriter().textArray({"a", "b\"c"}).take(), R"(["a","b\"c"])"},
      {"escaped key", BodyWriter().beginObject().member("k\":1,\"x", "v").endObject().take(), R"({"k\":1,\"x":"v"})"},
      {"raw fragments", BodyWriter().beginArray().raw("1.5").raw("{\"z\":0}").endArray().take(), R"([1.5,{"z":0}])"},
      {"fixed like %f", BodyWriter().beginArray().fixed(-3.5).fixed(100).fixed(0.1234567).endArray().take(),
       "[-3.500000,100.000000,0.123457]"},
      {"int64 extremes", BodyWriter().beginArray().number(INT64_MIN).number(INT64_MAX).endArray().take(),
       "[-9223372036854775808,9223372036854775807]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.body, c.expected) << c.name;
  }
}

TEST_F(LibraryTest, IdentifiersHaveTheVersionOneFormat) {
  // The 1 opening the third group is the version, and 8, 9, a or b opening the fourth carries the
  // variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  const std::string first = newIdentifier();
  for (int i = 0; i < 50; ++i) {
    const std::string id = newIdentifier();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // The node is the last group and starts at offset 24, after 8+4+4+4 digits and four hyphens.
    EXPECT_EQ(id.substr(24), first.substr(24)) << "the node stays for the process";
    // Offset 25 is the low half of the node's first byte. An odd digit means its lowest bit is
    // set, which marks a node that is not a real network card address.
    EXPECT_EQ(std::stoi(id.substr(25, 1), nullptr, 16) % 2, 1) << "multicast bit of the node";
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean 50 different identifiers.
  EXPECT_EQ(seen.size(), 50U);
}

TEST_F(LibraryTest, IdentifiersOfOneClockReadingAreOneTickApart) {
  // With the clock frozen, the generator itself has to tell two identifiers apart. The fixture's
  // tear-down puts the default clock back.
  detail::setMicrosecondClock(fixedClock);
  uuid_t first{};
  uuid_t second{};
  uuid_create(&first);
  uuid_create(&second);
  // Rebuilds the 60-bit timestamp from its 12, 16 and 32 bit parts; the mask removes the version
  // digit from the top one.
  const auto timestamp = [](const uuid_t& u) {
    return (static_cast<std::uint64_t>(u.time_hi_and_version & 0x0FFF) << 48) |
           (static_cast<std::uint64_t>(u.time_mid) << 32) | u.time_low;
  };
  // 1500000000.123456 s after 1970 in 100 ns steps since 1582-10-15.
  EXPECT_EQ(timestamp(first), 15000000001234560ULL + 0x01B21DD213814000ULL);
  EXPECT_EQ(timestamp(second), timestamp(first) + 1);
}

TEST(Identifiers, ASmallBufferGetsTheNoticeCutToFit) {
  struct Case {
    std::size_t size;
    std::string expected;
  };
  // The size includes the terminator: 10 leaves room for the nine characters "uuid stri", and 1
  // for the terminator alone.
  for (const Case& c : {Case{37, "uuid string too small"}, Case{10, "uuid stri"}, Case{1, ""}}) {
    char buffer[40];
    std::memset(buffer, 'X', sizeof buffer);
    get_uuid_string(buffer, c.size);
    EXPECT_EQ(std::string(buffer), c.expected) << c.size;
  }
  char untouched = 'X';
  // With size 0 not even a terminator may be written.
  get_uuid_string(&untouched, 0);
  EXPECT_EQ(untouched, 'X');
  EXPECT_EQ(newIdentifier().size(), 36U);
}

}  // namespace
}  // namespace telora::testing
