// The three store files: layouts, loaders, answer readers, atomic replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "authorization_token.h"
#include "device_management.h"
#include "device_token.h"
#include "fixture.h"
#include "json_holder.h"
#include "store_file.h"

namespace telora::testing {
namespace {

// A text that isn't set is written as false, not null or an empty string, and the loaders take
// false to mean "not set". This is the whole file byte for byte, with two-space indentation and no
// final newline.
const char kEmptyAuthorization[] =
    "{\n  \"authorization\": false,\n  \"expiry\": false,\n  \"user_account_id\": false\n}";
const char kEmptyDevice[] =
    "{\n  \"deviceId\": false,\n  \"deviceToken\": false,\n  \"data_account_id\": false,\n  \"data_account_name\": "
    "false\n}";

// Builds the expected device store by plain concatenation, with nullptr giving false. Nothing is
// escaped, so the arguments must not hold quotes, backslashes or control characters. For example
// ("d1", nullptr, "a1", nullptr) gives "d1", false, "a1", false in the four members.
std::string deviceStore(const char* id, const char* token, const char* account, const char* name) {
  const auto member = [](const char* value) { return value ? "\"" + std::string(value) + "\"" : std::string("false"); };
  return "{\n  \"deviceId\": " + member(id) + ",\n  \"deviceToken\": " + member(token) +
         ",\n  \"data_account_id\": " + member(account) + ",\n  \"data_account_name\": " + member(name) + "\n}";
}

// While alive, a root test process acts as an unprivileged user that owns the directory and its files,
// so permissions apply to it as they do to a board's own user (root would ignore them).
class Unprivileged {
 public:
  // Does nothing unless the effective user is root. The files are handed over first, because after
  // seteuid the process no longer has the right to change owners.
  explicit Unprivileged(const std::string& dir) : dir_(dir) {
    if (::geteuid() == 0) {
      changeOwner(kNobody);
      EXPECT_EQ(::seteuid(kNobody), 0);
      was_root_ = true;
    }
  }
  // Undoes the steps in reverse: root must be regained before the files can be given back.
  // seteuid(0) is still allowed here because the constructor changed only the effective user,
  // while the real user stayed root.
  ~Unprivileged() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
      changeOwner(0);
    }
  }

 private:
  static constexpr uid_t kNobody = 65534;
  // Changes the directory and its direct entries without descending further. A group of -1 tells
  // chown to leave the group alone. The destructor walks the directory again, so files created
  // while the guard was alive go back to root too.
  void changeOwner(uid_t user) {
    EXPECT_EQ(::chown(dir_.c_str(), user, static_cast<gid_t>(-1)), 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(::chown(entry.path().c_str(), user, static_cast<gid_t>(-1)), 0);
    }
  }
  std::string dir_;
  bool was_root_ = false;
};

// While alive, nothing can be created in the directory: it is read-only.
class FailingWrites {
 public:
  explicit FailingWrites(const std::string& dir) : dir_(dir) {
    using std::filesystem::perms;
    // Sets mode 0555, which stops files being created, renamed or removed in the directory.
    // Existing files can still be read, and could even be rewritten in place, so only a writer
    // that needs a new directory entry fails.
    std::filesystem::permissions(dir_, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
    // The user changes last, once the mode is set. Holding the guard by pointer makes this order
    // possible, as a plain member would be built before the constructor's body runs.
    user_ = std::make_unique<Unprivileged>(dir_);
  }
  ~FailingWrites() {
    // The original user comes back before the mode is restored, so the mode change runs with the
    // same rights as the one in the constructor.
    user_.reset();
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }

 private:
  std::string dir_;
  std::unique_ptr<Unprivileged> user_;
};

// While alive, the file is there but cannot be read, while the directory stays writable: a store left
// behind by another user (say, a run under sudo).
class UnreadableFile {
 public:
  UnreadableFile(const std::string& dir, const std::string& file) : file_(file) {
    // Mode 000 denies reading even to the file's owner, but root would pass it, hence the change
    // of user next. The directory stays writable, so moving the file aside would still succeed if
    // the library tried it, and the tests can tell that it did not.
    std::filesystem::permissions(file_, std::filesystem::perms::none);
    user_ = std::make_unique<Unprivileged>(dir);
  }
  ~UnreadableFile() {
    user_.reset();
    // Gives the file mode 0600 again, so that checks made after the guard's end can read the
    // content.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

 private:
  std::string file_;
  std::unique_ptr<Unprivileged> user_;
};

// Points the library's stores at the test's own directory. The path ends in a slash, the same form
// as the "./" the library falls back to.
class StoreTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    configurations.store_path = dir() + "/";
  }
  // The marker makes a missing file differ from an empty one, and shows up readably when a
  // comparison fails.
  std::string file(const char* name) { return readFile(path(name)).value_or("<missing>"); }
};

TEST_F(StoreTest, StartUpCreatesTheEmptyCredentialStoresOnly) {
  // With no store path the files go to the working directory. The checks below look for them under
  // dir(), so this test depends on the fixture having made that the working directory.
  configurations.store_path.reset();
  stderrOf([] { telora_init(); });  // no configuration: the stores fall back to "./"
  EXPECT_EQ(file("authorization.json"), kEmptyAuthorization);
  EXPECT_EQ(file("device_config.json"), kEmptyDevice);
  EXPECT_EQ(fileMode(path("authorization.json")), 0600);
  EXPECT_EQ(fileMode(path("device_config.json")), 0600);
  // An absent sensor list stands for no components, so start-up leaves it uncreated, unlike the
  // two credential stores.
  EXPECT_FALSE(readFile(path("sensor-list.json")));
  EXPECT_FALSE(configurations.authorization_key);
  EXPECT_FALSE(configurations.deviceToken);
}

struct LoadCase {
  const char* name;
  const char* content;
  // What memory must hold after the load. "held" means the load never reached the member, and an
  // empty optional in expiry means the store's false cleared it.
  OptionalText token, expiry, user;
  const char* message;  // "%s" stands for the store's path
};

class AuthorizationLoadTest : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(AuthorizationLoadTest, LoadsMembersInOrderAndStopsAtTheFirstBadOne) {
  const LoadCase& c = GetParam();
  // Presetting the two later members separates "never reached" from "loaded as false". With
  // "expiry":5 the token "t" is taken, the load stops at the number, and both fields stay "held".
  // With "expiry":false the field becomes empty and the load goes on to the user "u".
  configurations.authorization_key_expiry = "held";
  configurations.user_account_id = "held";
  writeFile(path("authorization.json"), c.content);
  const std::string errors = stderrOf([] { parseAuthorizationToken(); });
  std::string message = c.message;
  // Only some messages name the store, and its path is known only at run time, so the two
  // characters "%s" are replaced here.
  if (const std::size_t at = message.find("%s"); at != std::string::npos) {
    message.replace(at, 2, path("authorization.json"));
  }
  EXPECT_EQ(errors, message.empty() ? "" : message + "\n");
  EXPECT_EQ(configurations.authorization_key, c.token);
  EXPECT_EQ(configurations.authorization_key_expiry, c.expiry);
  EXPECT_EQ(configurations.user_account_id, c.user);
  EXPECT_EQ(file("authorization.json"), c.content) << "a load never rewrites an existing store";
}

// Keys match in any case, and a complaint repeats the key as the file spells it:
// "User_Account_Id":7 is reported under that spelling, while a missing member is reported under
// its usual name. A text that doesn't parse, or a root that isn't an object, leaves all three
// fields untouched.
INSTANTIATE_TEST_SUITE_P(
    Stores, AuthorizationLoadTest,
    ::testing::Values(LoadCase{"ExpiryFalse", R"({"authorization":"t","expiry":false,"user_account_id":"u"})", "t",
                               std::nullopt, "u", ""},
                      LoadCase{"ExpiryNumber", R"({"authorization":"t","expiry":5,"user_account_id":"u"})", "t", "held",
                               "held", "Invalid JSON format for json property expiry"},
                      LoadCase{"MemberMissing", R"({"authorization":"t","expiry":"e"})", "t", "e", "held",
                               "Invalid JSON format for json property user_account_id"},
                      LoadCase{"KeysInOtherCase", R"({"AUTHORIZATION":"t","Expiry":"e","User_Account_Id":7})", "t", "e",
                               "held", "Invalid JSON format for json property User_Account_Id"},
                      LoadCase{"NotJson", "{\"authorization\": tru", std::nullopt, "held", "held",
                               "Error before: [tru]"},
                      LoadCase{"NotAnObject", "[]", std::nullopt, "held", "held", "Invalid JSON format for %s file"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// null and false are not the same to the loader: null is a bad value that ends the load, false is
// a valid "not set".
TEST_F(StoreTest, DeviceStoreLoadStopsAtANullToken) {
  writeFile(path("device_config.json"),
            R"({"deviceId":"d1","deviceToken":null,"data_account_id":"a1","data_account_name":"n1"})");
  EXPECT_EQ(stderrOf([] { parseDeviceToken(); }), "Invalid JSON format for json property deviceToken\n");
  // The id comes before the bad token and is kept, while the account after it is never read. A
  // stopped load isn't rolled back.
  EXPECT_EQ(configurations.device_id, "d1");
  EXPECT_FALSE(configurations.data_account_id);

  writeFile(path("device_config.json"),
            R"({"DEVICEID":"d2","deviceToken":false,"data_account_id":"a2","data_account_name":"n2"})");
  EXPECT_EQ(stderrOf([] { parseDeviceToken(); }), "");
  EXPECT_EQ(configurations.device_id, "d2");
  // Here false clears the token and the load runs on to the last member, so the name "n2" arrives.
  EXPECT_FALSE(configurations.deviceToken);
  EXPECT_EQ(configurations.data_account_name, "n2");
}

TEST_F(StoreTest, CredentialLayoutsAreExact) {
  // The quote and the tab must come out escaped, as \" and \t, and the missing expiry as a bare
  // false without quotes.
  EXPECT_TRUE(saveAuthInfoInStore("tok\"en", std::nullopt, "user\t1"));
  EXPECT_EQ(file("authorization.json"),
            "{\n  \"authorization\": \"tok\\\"en\",\n  \"expiry\": false,\n  \"user_account_id\": \"user\\t1\"\n}");
  configurations.data_account_name = "held name";
  // Both missing texts are written as false, yet the account name in memory stays "held name".
  // After such a call file and memory may differ until the next load.
  EXPECT_TRUE(storeDeviceCredentials("d1", std::nullopt, "a1", std::nullopt));
  EXPECT_EQ(file("device_config.json"), deviceStore("d1", nullptr, "a1", nullptr));
  EXPECT_EQ(configurations.data_account_name, "held name") << "a missing text leaves the field as it was";
}

// The store layout as cJSON's formatted printer gives it, its tabs made spaces: what every writer of the
// layout must give, byte for byte.
std::string layoutThroughCJson(const cJSON* root) {
  // cJSON_Print allocates the text it returns, so it goes straight into an owner that lives to the
  // end of the function.
  const detail::JsonPrinted printed(cJSON_Print(root));
  std::string layout;
  char previous = '\0';
  for (const char* c = printed.get(); *c != '\0'; ++c) {
    // cJSON puts one tab after a colon and uses tabs for indentation. The first kind becomes one
    // space, the second two, so a line printed as two tabs, "cid":, a tab and "c1" gets four
    // leading spaces and one after the colon. Tabs inside strings are not touched, since cJSON
    // prints those as backslash and t.
    layout += *c == '\t' ? (previous == ':' ? " " : "  ") : std::string(1, *c);
    previous = *c;
  }
  return layout;
}

TEST(StoreLayout, IsWhatCJsonPrintsForEveryTree) {
  // Covers empty and nested containers, the escapes, control characters, keys that need escaping,
  // a surrogate pair and numbers in several forms. Empty containers matter because cJSON lays out
  // {} and [] differently from each other.
  const std::vector<const char*> trees = {
      "{}", "[]", R"({"a":"b"})", R"({"a":false,"b":true,"c":null})", R"({"a":{},"b":[],"c":{"d":{"e":"f"}}})",
      R"([{"cid":"c1","name":"temperatura","type":"t"},{"cid":"c2","name":"x","type":"t"}])", R"([[], [[]], "s"])",
      R"({"q":"a\"b\\c\/d","ctl":"\b\f\n\r\t\u0001\u001f","tab\tkey":"v","utf":"caf\u00e9 \ud83d\ude00"})",
      R"({"":"","  ":" "})", R"({"n":1,"m":[1.5,-2,1e300]})", R"([1,{"a":[true,{"b":0.1}]}])"};
  for (const char* text : trees) {
    // Both printers get the same parsed tree, so what the parser changes, such as \/ becoming a
    // plain slash, cannot cause a difference between them.
    const detail::JsonPtr tree(cJSON_Parse(text));
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(detail::formatStoreLayout(tree.get()), layoutThroughCJson(tree.get())) << text;
  }
}

// credentialText writes the layout without building a tree, so it has to repeat cJSON's behaviour
// itself. The arrays hold the inputs where the two ways could part.
TEST(StoreLayout, CredentialTextIsTheLayoutOfTheCredentialObject) {
  using Member = std::pair<const char*, TextArg>;
  // The length is given because a literal alone would end at the NUL. A cJSON string ends there
  // too, so the tree holds just "to", and the direct writer must cut the text at the same place.
  const std::string zero("to\0ken", 6);
  const Member plain[] = {{"authorization", "t"}, {"expiry", std::nullopt}, {"user_account_id", "u"}};
  // Mixes a quote, a backslash, control characters, an empty text and a lone 0xFF byte, which is
  // not valid UTF-8. Whatever cJSON's rules make of them, both ways must give the same bytes.
  const Member odd[] = {{"deviceId", "d\"1\\"},
                        {"deviceToken", "t\tx\n\x01"},
                        {"data_account_id", ""},
                        {"data_account_name", "Caf\xC3\xA9 \xFF"}};
  // The quote that needs escaping comes after the NUL. A writer that looks for characters to
  // escape before it cuts the text would let the part after "ab" through.
  const std::string zero_then_escape("ab\0c\"d", 6);
  const Member cut[] = {{"authorization", zero}, {"expiry", std::nullopt}, {"user_account_id", std::nullopt}};
  // The default string_view is a text that is present but has a null pointer and length zero,
  // unlike std::nullopt, which is no text at all.
  const Member cut_before_escape[] = {
      {"authorization", zero_then_escape}, {"expiry", std::string_view()}, {"user_account_id", "u"}};
  // Here the member's name needs escaping, not its value.
  const Member escaped_name[] = {{"a\"b", "t"}, {"expiry", "e"}, {"user_account_id", std::nullopt}};
  EXPECT_EQ(detail::credentialText({}), detail::formatStoreLayout(detail::credentialObject({}).get()));
  // The arrays decay to pointers and lose their length, so this loop fits those with exactly three
  // members. The four-member one is compared on its own below.
  for (const Member* m : {plain, cut, cut_before_escape, escaped_name}) {
    EXPECT_EQ(detail::credentialText({m[0], m[1], m[2]}),
              detail::formatStoreLayout(detail::credentialObject({m[0], m[1], m[2]}).get()));
  }
  EXPECT_EQ(detail::credentialText({odd[0], odd[1], odd[2], odd[3]}),
            detail::formatStoreLayout(detail::credentialObject({odd[0], odd[1], odd[2], odd[3]}).get()));
}

TEST(StoreLayout, SensorListTextIsTheLayoutOfTheComponentsTree) {
  // Runs from an empty list through one and several components to texts with escapes and NULs.
  // std::string("\0", 1) is one NUL byte long, yet must be written as an empty string.
  const std::vector<std::vector<SensorComp>> lists = {
      {},
      {{"cid-1", "temperatura", "temperatura.v1.0"}},
      {{"c1", "a", "t"}, {"c2", "b", "t"}, {"c3", "", ""}},
      {{"q\"1\\", "tab\tline\n\x01", "caf\xC3\xA9"}, {std::string("ze\0ro", 5), "n", std::string("\0", 1)}}};
  for (const std::vector<SensorComp>& list : lists) {
    // The tree the cache was written from before: each component an object of three strings.
    const detail::JsonPtr tree(cJSON_CreateArray());
    for (const SensorComp& component : list) {
      cJSON* object = cJSON_CreateObject();
      // c_str() hands cJSON a text that ends at the first NUL, so the id "ze\0ro" enters the tree
      // as "ze". sensorListText gets the full string and must arrive at the same result.
      cJSON_AddStringToObject(object, "cid", component.cid.c_str());
      cJSON_AddStringToObject(object, "name", component.name.c_str());
      cJSON_AddStringToObject(object, "type", component.type.c_str());
      // The array takes ownership of the object, so freeing the tree frees the components with it
      // and the raw pointer needs no owner.
      cJSON_AddItemToArray(tree.get(), object);
    }
    EXPECT_EQ(detail::sensorListText(list), layoutThroughCJson(tree.get())) << list.size();
  }
}

TEST_F(StoreTest, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
  ASSERT_TRUE(storeDeviceCredentials("d1", "t1", "a1", "n1"));
  const std::string errors = stderrOf([&] {
    // The guard ends with the lambda, so the directory's mode and the user are restored before the
    // checks below. The write fails although the existing file could be opened, because a store is
    // replaced through a new file in its directory.
    FailingWrites failing(dir());
    storeDeviceToken(R"({"deviceToken":"t2","domainId":"a2"})");
  });
  EXPECT_EQ(errors, "Error can't open file " + path("device_config.json") + "\n");
  EXPECT_EQ(file("device_config.json"), deviceStore("d1", "t1", "a1", "n1"));
  // Memory must not run ahead of the file: had the token become "t2" here, a restart would
  // silently bring back "t1".
  EXPECT_EQ(configurations.deviceToken, "t1");
  EXPECT_EQ(configurations.data_account_id, "a1");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1) << "no temporary file left";
}

TEST_F(StoreTest, AnUnreadableStoreIsMovedAsideBeforeItIsReplaced) {
  writeFile(path("authorization.json"), "garbage");
  EXPECT_EQ(stderrOf([] { parseAuthorizationToken(); }), "Error before: [garbage]\n");
  // Loading a broken store only reports it. The move aside waits until a write is about to replace
  // the content.
  EXPECT_EQ(file("authorization.json"), "garbage");

  const std::string errors = stderrOf([] { saveAuthInfoInStore("t", "e", "u"); });
  // Scans the directory anew on each call, so the same lambda serves after the second write too.
  const auto asides = [this] {
    std::map<std::string, std::string> found;  // path -> content
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      // rfind with a start position of 0 can match only at the beginning, which makes this a
      // prefix test. The suffix after it is chosen at run time.
      if (entry.path().filename().string().rfind("authorization.json.corrupt-", 0) == 0) {
        found[entry.path().string()] = readFile(entry.path().string()).value_or("");
      }
    }
    return found;
  };
  ASSERT_EQ(asides().size(), 1U);
  const std::string aside = asides().begin()->first;
  EXPECT_EQ(asides().begin()->second, "garbage");
  EXPECT_EQ(errors, "Moved unreadable " + path("authorization.json") + " aside to " + aside + "\n");
  // The member starts at offset 4: the brace, the newline and two spaces of indentation come
  // before it.
  EXPECT_EQ(file("authorization.json").find("\"authorization\": \"t\""), 4U);

  // A second unreadable store moved aside within the same second does not replace the first copy.
  writeFile(path("authorization.json"), "garbage again");
  // No load runs between the new garbage and this write, so the write has to find out by itself
  // that the store cannot be parsed.
  stderrOf([] { saveAuthInfoInStore("t", "e", "u"); });
  std::vector<std::string> contents;
  for (const auto& [name, content] : asides()) {
    contents.push_back(content);
  }
  // The map is ordered by path, and which copy has the lower path depends on the suffixes, so the
  // contents are sorted before comparing.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"garbage", "garbage again"}));
}

struct UnreadableCase {
  const char* name;
  const char* file;
  // The lambdas in the table capture nothing, which is what lets them convert to these plain
  // function pointers.
  void (*load)();
  void (*write)();
};

class UnreadableStoreTest : public StoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A store that is there but that this user may not read (one a run as root left behind) is neither a
// missing store nor a corrupt one: loading it says why with the system's reason, and a later write leaves
// it where it is, whole, instead of moving it aside and replacing the credentials it holds.
TEST_P(UnreadableStoreTest, IsNeitherTakenForMissingNorMovedAside) {
  const UnreadableCase& c = GetParam();
  const std::string held = "{\"held\": \"content\"}";
  writeFile(path(c.file), held);
  // Values set in advance show that a failed load keeps what memory holds instead of clearing it
  // as a missing or empty store might.
  configurations.authorization_key = "held";
  configurations.device_id = "held";
  std::string load_errors;
  std::string write_errors;
  {
    // The inner block limits the guard to the load and the write. The file becomes readable again
    // at its end, which the content check below needs.
    UnreadableFile unreadable(dir(), path(c.file));
    load_errors = stderrOf(c.load);
    // Checked between load and write, so a failure tells which of the two changed the field.
    EXPECT_EQ(configurations.authorization_key, "held");
    EXPECT_EQ(configurations.device_id, "held");
    write_errors = stderrOf(c.write);
  }
  EXPECT_EQ(load_errors, "Error can't open file " + path(c.file) + ": Permission denied\n");
  // The write says two things in turn: that it leaves the store in place and why, then that it
  // could not open it for replacement. Moving it aside would have been possible, as the directory
  // is writable.
  EXPECT_EQ(write_errors, "Leaving " + path(c.file) +
                              " in place: it cannot be read (Permission denied), which does not make it corrupt\n"
                              "Error can't open file " + path(c.file) + "\n");
  EXPECT_EQ(file(c.file), held);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1) << "nothing moved aside or left over";
  EXPECT_EQ(configurations.authorization_key, "held");
  EXPECT_EQ(configurations.device_id, "held");
  EXPECT_TRUE(sensorsList.empty()) << "a component that could not be cached is not listed either";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UnreadableStoreTest,
    ::testing::Values(UnreadableCase{"Authorization", "authorization.json", [] { parseAuthorizationToken(); },
                                     [] { saveAuthInfoInStore("t", "e", "u"); }},
                      UnreadableCase{"Device", "device_config.json", [] { parseDeviceToken(); },
                                     [] { storeDeviceCredentials("d", "t", "a", "n"); }},
                      UnreadableCase{"SensorCache", "sensor-list.json", [] { parseComponentsList(); },
                                     [] { storeComponent(R"({"cid":"c1","name":"n","type":"t"})"); }}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// The files in the store directory whose names begin with the given prefix, with their contents.
std::map<std::string, std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Compares the bare file name, not the whole path, with the prefix. The keys of the result are
    // full paths, the form in which the library's messages name a file.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found[entry.path().string()] = readFile(entry.path().string()).value_or("");
    }
  }
  return found;
}

struct UnsafeTokenCase {
  const char* name;
  const char* file;
  const char* content;
  void (*load)();
  // A pointer to member lets one test body serve both tokens, the user's and the device's.
  OptionalText Configurations::*field;
  // The key as the file spells it, because the refusal repeats that spelling: the "Delete" case
  // expects "Authorization" with a capital.
  const char* member;
};

class UnsafeStoredTokenTest : public StoreTest, public ::testing::WithParamInterface<UnsafeTokenCase> {};

// A token goes into every request's Authorization line: one with a line break would add header lines
// to every request, for good, since it is stored.
TEST_P(UnsafeStoredTokenTest, IsRefusedAndLeavesTokenAndStoreAsTheyWere) {
  const UnsafeTokenCase& c = GetParam();
  // The dot binds tighter than .*, so this picks the field that c.field points to within
  // configurations.
  configurations.*c.field = "held";
  writeFile(path(c.file), c.content);
  EXPECT_EQ(stderrOf(c.load), std::string("Refusing ") + c.member + " in " + path(c.file) +
                                  ": a token cannot hold a control character\n");
  EXPECT_EQ(configurations.*c.field, "held");
  EXPECT_EQ(file(c.file), c.content);
}

// The stores carry these characters as JSON escapes, so the file itself looks harmless and the
// check has to work on the decoded text. The cases take a line break, a tab, the escape character
// and 0x7F, which lies above the printable ASCII range and is missed by a test for codes below
// 0x20.
INSTANTIATE_TEST_SUITE_P(
    Stores, UnsafeStoredTokenTest,
    ::testing::Values(
        UnsafeTokenCase{"HeaderInjection", "authorization.json",
                        R"({"authorization":"abc\r\nX-Injected: 1","expiry":"e","user_account_id":"u"})",
                        [] { parseAuthorizationToken(); }, &Configurations::authorization_key, "authorization"},
        UnsafeTokenCase{"Delete", "authorization.json",
                        R"({"Authorization":"abc\u007f","expiry":false,"user_account_id":false})",
                        [] { parseAuthorizationToken(); }, &Configurations::authorization_key, "Authorization"},
        UnsafeTokenCase{"Tab", "device_config.json",
                        R"({"deviceId":"d1","deviceToken":"t\tx","data_account_id":"a1","data_account_name":"n1"})",
                        [] { parseDeviceToken(); }, &Configurations::deviceToken, "deviceToken"},
        UnsafeTokenCase{
            "Escape", "device_config.json",
            R"({"deviceId":"d1","deviceToken":"\u001b[2J","data_account_id":"a1","data_account_name":"n1"})",
            [] { parseDeviceToken(); }, &Configurations::deviceToken, "deviceToken"}),
    [](const ::testing::TestParamInfo<UnsafeTokenCase>& info) { return std::string(info.param.name); });

struct StoppedLoadCase {
  const char* name;
  const char* file;
  const char* content;
  void (*load)();
  void (*write)();
};

class StoppedLoadTest : public StoreTest, public ::testing::WithParamInterface<StoppedLoadCase> {};

// A store that parses but whose load stopped part-way is not what memory holds: the members after the
// stop were never loaded, so a write from memory would replace them with false.
TEST_P(StoppedLoadTest, TheStoreIsMovedAsideBeforeAWrite) {
  const StoppedLoadCase& c = GetParam();
  writeFile(path(c.file), c.content);
  // The load has to complain, otherwise it did not stop part-way and the rest of the test would
  // prove nothing.
  EXPECT_NE(stderrOf(c.load), "");
  const std::string errors = stderrOf(c.write);
  // The content must survive whole in the copy, including the members after the stop that memory
  // never saw.
  const std::map<std::string, std::string> asides = filesStartingWith(dir(), std::string(c.file) + ".corrupt-");
  ASSERT_EQ(asides.size(), 1U) << errors;
  EXPECT_EQ(asides.begin()->second, c.content);
  EXPECT_EQ(errors, "Moved unreadable " + path(c.file) + " aside to " + asides.begin()->first + "\n");
  EXPECT_NE(file(c.file), c.content);

  // What was written loads whole, so the next write moves nothing aside.
  EXPECT_EQ(stderrOf(c.load), "");
  // A load that ran to its end lifts the need to move the store aside, so this write is silent and
  // the number of copies stays at one.
  EXPECT_EQ(stderrOf(c.write), "");
  EXPECT_EQ(filesStartingWith(dir(), std::string(c.file) + ".corrupt-").size(), 1U);
}

// The written stores may themselves hold false, which loads without complaint. In "BadComponent"
// memory has just c1 after the stop, and storeSensorsFromList writes the list from memory, so
// without the copy c3 would be lost along with the broken second element.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoppedLoadTest,
    ::testing::Values(
        StoppedLoadCase{"NullExpiry", "authorization.json",
                        R"({"authorization":"t","expiry":null,"user_account_id":"u"})",
                        [] { parseAuthorizationToken(); }, [] { saveAuthInfoInStore("t2", "e2", "u2"); }},
        StoppedLoadCase{"NullDeviceToken", "device_config.json",
                        R"({"deviceId":"d1","deviceToken":null,"data_account_id":"a1","data_account_name":"n1"})",
                        [] { parseDeviceToken(); }, [] { storeDeviceID(R"({"status":"created","deviceId":"d2"})"); }},
        StoppedLoadCase{"MissingAccount", "device_config.json", R"({"deviceId":"d1","deviceToken":false})",
                        [] { parseDeviceToken(); }, [] { storeDeviceCredentials("d1", "t1", "a1", "n1"); }},
        StoppedLoadCase{"UnsafeToken", "authorization.json",
                        R"({"authorization":"a\nb","expiry":false,"user_account_id":false})",
                        [] { parseAuthorizationToken(); }, [] { saveAuthInfoInStore("t2", "e2", "u2"); }},
        StoppedLoadCase{
            "BadComponent", "sensor-list.json",
            R"([{"cid":"c1","name":"a","type":"t"},{"cid":"c2","type":"t"},{"cid":"c3","name":"c","type":"t"}])",
            [] { parseComponentsList(); }, [] { storeSensorsFromList(); }}),
    [](const ::testing::TestParamInfo<StoppedLoadCase>& info) { return std::string(info.param.name); });

TEST_F(StoreTest, LoadingRemovesLeftoversOfInterruptedWritesOnly) {
  // A leftover's name is the store's name, ".tmp-" and exactly six letters or digits.
  const std::vector<std::string> leftovers = {"authorization.json.tmp-AbC123", "device_config.json.tmp-x9Y8z7",
                                              "sensor-list.json.tmp-000000"};
  // Near misses, each breaking the pattern in one place: five characters, seven, a "!", an
  // underscore for the dash, a store the library doesn't have, a letter in front, and a copy moved
  // aside.
  const std::vector<std::string> others = {
      "authorization.json.tmp-AbC12",         "authorization.json.tmp-AbC1234", "authorization.json.tmp-AbC12!",
      "device_config.json.tmp_x9Y8z7",        "other.json.tmp-abcdef",          "xauthorization.json.tmp-abcdef",
      "authorization.json.corrupt-1700000000"};
  // One a write in progress (in another process sharing the directory) holds locked: not a leftover.
  const std::string in_progress = "authorization.json.tmp-Fresh1";
  for (const std::string& name : leftovers) {
    writeFile(path(name), "{\"authorization\": \"secret\"}");
  }
  for (const std::string& name : others) {
    writeFile(path(name), "kept");
  }
  writeFile(path(in_progress), "kept");
  // An flock belongs to the open file description, not the process. The loader opens the file
  // separately and so meets this lock even though both run in one process.
  const int writer = ::open(path(in_progress).c_str(), O_RDWR | O_CLOEXEC);
  // Held until after the three loads, so a loader that waited for the lock would hang here. It has
  // to try without blocking and leave the file if that fails.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // "subdir" has six letters, so the name fits the pattern fully and only its being a directory
  // keeps it from removal.
  std::filesystem::create_directory(path("device_config.json.tmp-subdir"));
  // Each loader has its own store, so all three must run for the three leftovers to go.
  parseAuthorizationToken();
  parseDeviceToken();
  parseComponentsList();
  ::close(writer);
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
  }
  for (const std::string& name : others) {
    EXPECT_EQ(readFile(path(name)), "kept") << name;
  }
  EXPECT_EQ(readFile(path(in_progress)), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(path("device_config.json.tmp-subdir")));
}

TEST_F(StoreTest, AWriteIsNotLostToALoadInAnotherProcess) {
  // Another process sharing the directory loads the store over and over, and so clears leftovers all
  // the time: a write's temporary file, new and not yet locked, must not be taken for one.
  const pid_t loader = ::fork();
  ASSERT_GE(loader, 0);
  // The child never leaves this loop and is ended from outside, so it cannot return into the test
  // framework and run further tests. It loads into its own copy of the globals and leaves the
  // parent's configurations alone.
  if (loader == 0) {
    for (;;) {
      parseDeviceToken();
    }
  }
  int failed = 0;
  stderrOf([&] {
    // The gap between creating the temporary file and locking it is short, so many writes are
    // needed for a load to fall into it. A write whose temporary file was taken away returns false
    // and is counted.
    for (int i = 0; i < 2000; ++i) {
      failed += storeDeviceCredentials("dev-" + std::to_string(i), "tok", "acc", "name") ? 0 : 1;
    }
  });
  ::kill(loader, SIGKILL);
  ::waitpid(loader, nullptr, 0);
  // By now the child has been killed and waited for, so nothing else touches the directory while
  // the result is read.
  EXPECT_EQ(failed, 0);
  // The last round has i = 1999, and its content must be the one that stands.
  EXPECT_EQ(readFile(path("device_config.json")), deviceStore("dev-1999", "tok", "acc", "name"));
}
// ---- device store answers -----------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  void (*reader)(std::string_view);
  const char* answer;
  // The whole file expected afterwards, not just the changed member, so a case also shows that the
  // other members were kept.
  std::string expected_store;
  const char* message;
};

class DeviceAnswerTest : public StoreTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DeviceAnswerTest, StoresWhatTheAnswerCarries) {
  const AnswerCase& c = GetParam();
  // Starts from a store with all four members set, so that a value wrongly cleared or replaced is
  // visible.
  ASSERT_TRUE(storeDeviceCredentials("d0", "t0", "a0", "n0"));
  // The newline is expected only with a message; an empty message means the reader must print
  // nothing at all.
  EXPECT_EQ(stderrOf([&] { c.reader(c.answer); }), std::string(c.message) + (*c.message ? "\n" : ""));
  EXPECT_EQ(file("device_config.json"), c.expected_store);
  // Memory and file agree: a reload changes nothing.
  const Configurations before = configurations;
  // The copy taken above holds what the reader left in memory, so any field it changed without
  // writing, or wrote without changing, shows up after this reload.
  parseDeviceToken();
  EXPECT_EQ(configurations.device_id, before.device_id);
  EXPECT_EQ(configurations.deviceToken, before.deviceToken);
  EXPECT_EQ(configurations.data_account_id, before.data_account_id);
  EXPECT_EQ(configurations.data_account_name, before.data_account_name);
}

// Equal to the store each case starts from, so expecting it means the answer changed nothing.
const std::string kUnchanged = deviceStore("d0", "t0", "a0", "n0");

// A new device id clears the old token but keeps the account, as "d1", false, "a0", "n0" shows. A
// missing domainId keeps "a0". A message means refusal even if a token comes with it, and an
// account answer without id and name is passed over silently. Control characters in a message are
// printed as escapes, a newline as \n and the escape character as \x1b, so the output stays on one
// line.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceAnswerTest,
    ::testing::Values(AnswerCase{"CreatedClearsTheToken", storeDeviceID, R"({"status":"created","deviceId":"d1"})",
                                 deviceStore("d1", nullptr, "a0", "n0"), ""},
                      AnswerCase{"StatusInOtherCase", storeDeviceID, R"({"status":"Created","deviceId":"d1"})",
                                 kUnchanged, "Could not create device"},
                      AnswerCase{"CreationRefused", storeDeviceID, R"({"message":"duplicate device"})", kUnchanged,
                                 "Could not create device: duplicate device"},
                      AnswerCase{"MessageStaysOneLine", storeDeviceID, R"({"message":"two\nlines \u001b[31mred"})",
                                 kUnchanged, "Could not create device: two\\nlines \\x1b[31mred"},
                      AnswerCase{"CreatedWithoutId", storeDeviceID, R"({"status":"created"})", kUnchanged,
                                 "Could not create device: the answer carries no device id"},
                      AnswerCase{"Activated", storeDeviceToken, R"({"deviceToken":"t1","domainId":"a1"})",
                                 deviceStore("d0", "t1", "a1", "n0"), ""},
                      AnswerCase{"ActivatedWithoutDomain", storeDeviceToken, R"({"deviceToken":"t1"})",
                                 deviceStore("d0", "t1", "a0", "n0"), ""},
                      AnswerCase{"ActivationRefused", storeDeviceToken, R"({"message":"bad code","deviceToken":"t1"})",
                                 kUnchanged, "Could not activate device: bad code"},
                      AnswerCase{"ActivationWithoutToken", storeDeviceToken, R"({"domainId":"a1"})", kUnchanged,
                                 "Could not activate device: the answer carries no device token"},
                      AnswerCase{"ActivationTokenNotAText", storeDeviceToken, R"({"deviceToken":7,"domainId":"a1"})",
                                 kUnchanged, "Could not activate device: the answer carries no device token"},
                      AnswerCase{"ActivationTokenWithLineBreak", storeDeviceToken,
                                 R"({"deviceToken":"t1\r\nX-Injected: 1","domainId":"a1"})", kUnchanged,
                                 "activateADevice::Refusing the Device Token: it holds a control character"},
                      AnswerCase{"AccountCreated", storeAccountInfo, R"({"id":"a1","name":"n1"})",
                                 deviceStore("d0", "t0", "a1", "n1"), ""},
                      AnswerCase{"AccountErrorKeepsAccount", storeAccountInfo, R"({"code":409,"message":"exists"})",
                                 kUnchanged, ""},
                      AnswerCase{"NotJson", storeDeviceToken, "<html>", kUnchanged, "Error Parsing response: [<html>]"},
                      AnswerCase{"NotAnObject", storeDeviceID, "[\"created\"]", kUnchanged, "Invalid JSON response"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- sensor component cache ---------------------------------------------------------------------

const char kTwoComponents[] =
    "[{\n    \"cid\": \"c1\",\n    \"name\": \"temperatura\",\n    \"type\": \"temperature.v1.0\"\n  }, {\n"
    "    \"cid\": \"c2\",\n    \"name\": \"umidita\",\n    \"type\": \"humidity.v1.0\"\n  }]";

class SensorCacheTest : public StoreTest {
 protected:
  void registerTwo() {
    storeComponent(R"({"cid":"c1","name":"temperatura","type":"temperature.v1.0"})");
    // Spells one key in capitals and adds a member the cache doesn't know. Neither reaches the
    // file, which is written with the three usual keys.
    storeComponent(R"({"CID":"c2","name":"umidita","type":"humidity.v1.0","extra":1})");
  }
};

TEST_F(SensorCacheTest, RegistrationsExtendTheFileInTheStoreLayout) {
  storeComponent(R"({"cid":"c1","name":"temperatura","type":"temperature.v1.0"})");
  EXPECT_EQ(file("sensor-list.json"),
            "[{\n    \"cid\": \"c1\",\n    \"name\": \"temperatura\",\n    \"type\": \"temperature.v1.0\"\n  }]");
  storeComponent(R"({"CID":"c2","name":"umidita","type":"humidity.v1.0","extra":1})");
  EXPECT_EQ(file("sensor-list.json"), kTwoComponents);
  EXPECT_EQ(fileMode(path("sensor-list.json")), 0600);
  ASSERT_EQ(sensorsList.size(), 2U);
  EXPECT_EQ(sensorsList[1].cid, "c2");

  // Reloading, twice, lists each component once.
  parseComponentsList();
  // A load replaces the list instead of adding to it; otherwise two loads would leave more than
  // two entries here.
  parseComponentsList();
  EXPECT_EQ(sensorsList.size(), 2U);
}

TEST_F(SensorCacheTest, ErrorAnswersAreNotCached) {
  // An object that lacks one of the three members, here the type, is ignored without a word. A
  // root of the wrong kind and a text that doesn't parse are reported.
  EXPECT_EQ(stderrOf([] { storeComponent(R"({"cid":"c1","name":"temperatura"})"); }), "");
  EXPECT_EQ(stderrOf([] { storeComponent("[]"); }), "Ignoring invalid JSON response while token validation\n");
  EXPECT_EQ(stderrOf([] { storeComponent("oops"); }), "Error Parsing response: [oops]\n");
  EXPECT_TRUE(sensorsList.empty());
  // The file isn't created for an answer that is not kept, not even as an empty list.
  EXPECT_FALSE(readFile(path("sensor-list.json")));
}

TEST_F(SensorCacheTest, TheFileIsExtendedFromItsOwnContent) {
  registerTwo();
  // With memory emptied, c1 and c2 exist only in the file. A registration that wrote the list from
  // memory would lose them; reloading gives three, with the new one last.
  sensorsList.clear();
  storeComponent(R"({"cid":"c3","name":"luce","type":"light.v1.0"})");
  parseComponentsList();
  ASSERT_EQ(sensorsList.size(), 3U);
  EXPECT_EQ(sensorsList[2].name, "luce");

  // This is valid JSON but no array, so there is nothing to extend. The registration gives up,
  // leaving the file and the three components in memory alone.
  writeFile(path("sensor-list.json"), "{}");
  EXPECT_EQ(stderrOf([] { storeComponent(R"({"cid":"c4","name":"x","type":"y"})"); }),
            "Invalid JSON format for " + path("sensor-list.json") + " file\n");
  EXPECT_EQ(file("sensor-list.json"), "{}");
  EXPECT_EQ(sensorsList.size(), 3U);
}

// A file that cannot be parsed is treated differently from one of the wrong kind: it is moved
// aside and a list with just the new component takes its place.
TEST_F(SensorCacheTest, AnUnreadableFileIsReplacedByANewList) {
  writeFile(path("sensor-list.json"), "[{\"cid\":");
  const std::string errors = stderrOf([] { storeComponent(R"({"cid":"c1","name":"n","type":"t"})"); });
  // Only the start of the first message is compared, which also shows that the parse error comes
  // before the note about the move.
  EXPECT_EQ(errors.rfind("Error before: [", 0), 0U) << errors;
  EXPECT_NE(errors.find("Moved unreadable " + path("sensor-list.json") + " aside"), std::string::npos) << errors;
  EXPECT_EQ(file("sensor-list.json"), "[{\n    \"cid\": \"c1\",\n    \"name\": \"n\",\n    \"type\": \"t\"\n  }]");
  EXPECT_EQ(sensorsList.size(), 1U);
}

TEST_F(SensorCacheTest, LookupsTakeTheFirstExactName) {
  registerTwo();
  // A second component may carry a name already in use. It is appended after the others, so c1
  // stays the first match.
  storeComponent(R"({"cid":"c9","name":"temperatura","type":"temperature.v1.0"})");
  EXPECT_TRUE(isSensorRegistered("temperatura"));
  // Names are compared with case, unlike the keys of the JSON answers.
  EXPECT_FALSE(isSensorRegistered("Temperatura"));
  EXPECT_EQ(getSensorComponentId("temperatura"), "c1");
  EXPECT_FALSE(getSensorComponentId("luce"));
  EXPECT_EQ(stderrOf([] { EXPECT_FALSE(isSensorRegistered(std::nullopt)); }),
            "isSensorRegistered::Component Name cannot be NULL\n");
  EXPECT_EQ(stderrOf([] { EXPECT_FALSE(getSensorComponentId(std::nullopt)); }),
            "getSensorComponentId::Component Name cannot be NULL\n");

  // Takes out the first match only, which brings c9, the later one of the same name, to light.
  EXPECT_TRUE(removeSensorComponentFromCache("temperatura"));
  EXPECT_EQ(getSensorComponentId("temperatura"), "c9");
  EXPECT_FALSE(removeSensorComponentFromCache("luce"));
  EXPECT_EQ(stderrOf([] { EXPECT_FALSE(removeSensorComponentFromCache(std::nullopt)); }),
            "removeSensorComponentFromCache::Component Name cannot be NULL\n");
  EXPECT_TRUE(removeSensorComponentFromCache("umidita"));
  EXPECT_TRUE(removeSensorComponentFromCache("temperatura"));
  EXPECT_TRUE(sensorsList.empty());
  // Removing the last component writes an empty list and leaves the file in place.
  EXPECT_EQ(file("sensor-list.json"), "[]");
}

TEST_F(SensorCacheTest, LoadingStopsAtTheFirstBadElement) {
  writeFile(
      path("sensor-list.json"),
      R"([{"cid":"c1","name":"a","type":"t"},{"cid":"c2","name":5,"type":"t"},{"cid":"c3","name":"c","type":"t"}])");
  EXPECT_EQ(stderrOf([] { parseComponentsList(); }), "Invalid JSON format for json property name\n");
  // c1 was loaded before the number in c2's name ended the load. c3 is sound but comes after it,
  // so it isn't listed.
  ASSERT_EQ(sensorsList.size(), 1U);
  EXPECT_EQ(sensorsList[0].cid, "c1");
}

TEST_F(SensorCacheTest, ARegistrationAfterAStoppedLoadKeepsEveryLoadableComponent) {
  const std::string content =
      R"([{"cid":"c1","name":"a","type":"t"},{"cid":"c2","name":5,"type":"t"},{"cid":"c3","name":"c","type":"t"}])";
  writeFile(path("sensor-list.json"), content);
  stderrOf([] { parseComponentsList(); });
  // Memory holds only "a" after the stopped load, so "c" must come from the file itself. The
  // registration reads past the bad element, drops it and appends "d".
  stderrOf([] { storeComponent(R"({"cid":"c4","name":"d","type":"t"})"); });
  // A silent load shows that the rewritten file no longer contains the bad element, which now
  // survives only in the copy moved aside.
  EXPECT_EQ(stderrOf([] { parseComponentsList(); }), "");
  std::vector<std::string> names;
  for (const SensorComp& component : sensorsList) {
    names.push_back(component.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d"}));
  const std::map<std::string, std::string> asides = filesStartingWith(dir(), "sensor-list.json.corrupt-");
  ASSERT_EQ(asides.size(), 1U);
  EXPECT_EQ(asides.begin()->second, content);
}

TEST_F(SensorCacheTest, AFailedRemovalKeepsTheComponent) {
  registerTwo();
  stderrOf([&] {
    // The guard covers just the removal and is gone before the file is compared below.
    FailingWrites failing(dir());
    EXPECT_FALSE(removeSensorComponentFromCache("temperatura"));
  });
  // The component is dropped from memory only if the new file could be written, so both still list
  // the same two.
  EXPECT_EQ(sensorsList.size(), 2U);
  EXPECT_EQ(file("sensor-list.json"), kTwoComponents);
}

}  // namespace
}  // namespace telora::testing
