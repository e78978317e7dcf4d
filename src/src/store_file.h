// The store files: reading, the store layout, the atomic replacement, and the credential stores whose
// members load into configurations. Not part of the public API.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_holder.h"
#include "telora.h"

namespace telora::detail {

// The whole file, or nullopt if it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);
// False only when nothing is at the path: a file that is there but cannot be read still exists.
bool pathExists(const std::string& path);
// configurations.store_path (or "./" when unset) followed by the file name.
std::string storeFilePath(const char* file_name);
// The store layout of a tree: formatted, two spaces per level, ": " after keys, no final line break.
std::string formatStoreLayout(const cJSON* root);
// True when the store's loader takes the whole parsed file, without stopping at any member.
using StoreCheck = std::function<bool(const cJSON* root)>;
// Replaces the store file atomically (mode 0600). An existing file that cannot be read, does not parse, or
// that the loader would stop on (loads_whole false) is first moved aside, so a write never replaces members
// that were not loaded; one that this process may not read stays in place and is not replaced. False,
// after "Error can't open file <path>", when it cannot be written.
bool writeStoreFile(const std::string& path, const cJSON* root, const StoreCheck& loads_whole);
// The same write of a text already laid out; text_loads_whole tells whether the loader takes the text
// whole (as loads_whole would find it of the parsed text).
bool writeStoreText(const std::string& path, const std::string& text, const StoreCheck& loads_whole,
                    bool text_loads_whole);

// A member of a credential store file and the configurations field it loads into. A bearer token is
// refused when it holds a control byte, since it goes into a header line.
struct StoreMember {
  const char* name;
  OptionalText Configurations::*field;
  bool is_token = false;
};
using StoreMembers = std::vector<StoreMember>;
enum class StoreLoad { Missing, Loaded, Failed };
// Reads a whole store file into text, after removing the temporary files that interrupted writes of it
// left behind (a minute old or more). Missing when there is no file (nothing reported); Failed, after "Error can't open
// file <path>: <the system's reason>", when there is one that cannot be read: it must not be taken for missing.
StoreLoad readStoreFile(const std::string& path, std::string& text);
// Loads a store object whose members are strings or false, in the given order: a string is copied into
// its field, false clears it; the first other value, missing member or refused token stops the load with a
// message. Missing when there is no file (nothing reported), Failed after any message.
StoreLoad loadCredentialStore(const std::string& path, const StoreMembers& members);
// True when loadCredentialStore would load every member of the parsed file.
bool credentialStoreLoadsWhole(const cJSON* root, const StoreMembers& members);
// The store object of the given members: each a string, or false when the text is missing.
JsonPtr credentialObject(std::initializer_list<std::pair<const char*, TextArg>> members);
// The store layout of credentialObject(members), written directly.
std::string credentialText(std::initializer_list<std::pair<const char*, TextArg>> members);
// Writes the credential store of the members as writeStoreFile writes credentialObject(members), the
// existing file checked against store_members as credentialStoreLoadsWhole checks it.
bool writeCredentialStore(const std::string& path, std::initializer_list<std::pair<const char*, TextArg>> members,
                          const StoreMembers& store_members);

}  // namespace telora::detail
