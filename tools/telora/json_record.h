// Reading one JSON object into a builder record, member by member, with messages that name the member
// that is unknown or of the wrong type.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "json_holder.h"
#include "telora.h"

namespace telora_cli {

enum class JsonType { Text, Integer, Number, Boolean, TextArray, TextObject, NumberOrText, Object, ObjectArray };
// How help calls the type ("array of texts"), and how messages do ("an array of texts").
std::string_view typeName(JsonType type);
std::string typeWithArticle(JsonType type);

// Where a value sits, for messages: the source (a file name or "standard input") and the member path.
struct JsonPlace {
  std::string source;
  std::string path;  // "actions[1].target"; empty for the top object

  JsonPlace member(std::string_view name) const;
  JsonPlace element(std::size_t index) const;
  // "device.json: member \"tags\" <what>", or "device.json: <what>" for the top object.
  [[noreturn]] void fail(std::string_view what) const;
};

// Values of members that passed their type check.
std::string textOf(const cJSON* item);
// A number member as a whole number in [min, max]; fails naming the member otherwise.
std::int64_t integerOf(const cJSON* item, const JsonPlace& place, std::int64_t min, std::int64_t max);
// A number member, or a text that the library checks as a number: the number written as it reads back.
std::string numberTextOf(const cJSON* item);
telora::StringList textsOf(const cJSON* array);
telora::KeyValueParams pairsOf(const cJSON* object);

template <class Draft>
struct Member {
  std::string_view name;
  JsonType type;
  std::string_view help;
  void (*apply)(Draft& draft, const cJSON* value, const JsonPlace& place);
};

// True when the item has the type (integers are numbers with no fraction: the range is checked on use).
bool hasType(const cJSON* item, JsonType type);

using JsonTree = telora::detail::JsonPtr;
// Parses the whole text as one JSON object (or, with array, one array of objects); fails with the place
// of a syntax error.
JsonTree parseRecord(const std::string& text, const JsonPlace& place, bool array = false);

// Applies every member of object to draft: an unknown member, a member given twice or a value of the
// wrong type fails with a message naming it.
template <class Draft>
void readMembers(Draft& draft, const cJSON* object, const std::vector<Member<Draft>>& members, const JsonPlace& place) {
  std::vector<std::string_view> seen;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) {
    const std::string_view name = item->string;
    const Member<Draft>* member = nullptr;
    for (const Member<Draft>& candidate : members) {
      if (candidate.name == name) member = &candidate;
    }
    const JsonPlace here = place.member(name);
    if (member == nullptr) {
      std::string known;
      for (const Member<Draft>& candidate : members) {
        known += known.empty() ? "" : ", ";
        known += candidate.name;
      }
      here.fail("is unknown; the members are " + known);
    }
    for (std::string_view earlier : seen) {
      if (earlier == name) here.fail("is given twice");
    }
    seen.push_back(name);
    if (!hasType(item, member->type)) here.fail("must be " + typeWithArticle(member->type));
    member->apply(draft, item, here);
  }
}

template <class Draft>
std::vector<RecordMemberHelp> helpOf(const std::vector<Member<Draft>>& members) {
  std::vector<RecordMemberHelp> help;
  for (const Member<Draft>& member : members) help.push_back({member.name, typeName(member.type), member.help});
  return help;
}

}  // namespace telora_cli
