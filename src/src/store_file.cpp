#include "store_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "json_text.h"
#include "report.h"
#include "util.h"

namespace telora::detail {
namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The error number of opening the file for reading, 0 when it opens.
int openErrorOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  return 0;
}

// A file this process may not read (another user's, say one a run as root left behind) says nothing about
// its content: it is not corrupt, and moving it aside would lose the credentials it holds.
bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

// The store files this process wrote, each as the file system had it after the write, and whether the
// tree written loads whole. While a file is still that one (the same file, size and times), it needs no
// reading back before the next write: it holds what was written then.
struct WrittenFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool loads_whole = false;
};

std::vector<WrittenFile>& writtenFiles() {
  static std::vector<WrittenFile> files;  // one entry a store file: a handful at most
  return files;
}

bool sameTime(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

bool isAsWritten(const WrittenFile& written, const struct stat& info) {
  return written.device == info.st_dev && written.inode == info.st_ino && written.size == info.st_size &&
         sameTime(written.modified, info.st_mtim) && sameTime(written.changed, info.st_ctim);
}

// True when the file at path is the one this process wrote last and its tree loaded whole.
bool knownToLoadWhole(const std::string& path) {
  for (const WrittenFile& written : writtenFiles()) {
    if (written.path == path) {
      struct stat info {};
      return written.loads_whole && ::stat(path.c_str(), &info) == 0 && isAsWritten(written, info);
    }
  }
  return false;
}

void rememberWritten(const std::string& path, const struct stat& info, bool loads_whole) {
  WrittenFile* entry = nullptr;
  for (WrittenFile& written : writtenFiles()) {
    if (written.path == path) {
      entry = &written;
    }
  }
  if (entry == nullptr) {
    entry = &writtenFiles().emplace_back();
    entry->path = path;
  }
  entry->device = info.st_dev;
  entry->inode = info.st_ino;
  entry->size = info.st_size;
  entry->modified = info.st_mtim;
  entry->changed = info.st_ctim;
  entry->loads_whole = loads_whole;
}

void forgetWritten(const std::string& path) {
  std::vector<WrittenFile>& files = writtenFiles();
  files.erase(std::remove_if(files.begin(), files.end(), [&path](const WrittenFile& f) { return f.path == path; }),
              files.end());
}

// A store file that its loader would not take whole is never overwritten silently: it is renamed aside
// so whatever it held can still be looked at. One that cannot be read for lack of permission stays where
// it is, and the write is refused. False if the file must not be replaced.
bool moveAsideIfUnloadable(const std::string& path, const StoreCheck& loads_whole) {
  if (knownToLoadWhole(path)) {
    return true;
  }
  const std::optional<std::string> existing = readWholeFile(path);
  if (!existing && !pathExists(path)) {
    return true;
  }
  if (!existing) {
    if (const int error = openErrorOf(path); isPermissionError(error)) {
      reportError("Leaving %s in place: it cannot be read (%s), which does not make it corrupt", path.c_str(),
                  std::strerror(error));
      return false;
    }
  }
  if (existing) {
    JsonPtr parsed(cJSON_ParseWithOpts(existing->c_str(), nullptr, 0));
    if (parsed && loads_whole(parsed.get())) {
      return true;
    }
  }
  // An earlier copy moved aside in the same second keeps its name: the new one gets a number.
  const std::string stem = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string aside = stem;
  for (int n = 1; pathExists(aside); ++n) {
    aside = stem + "-" + std::to_string(n);
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    reportError("Could not move unreadable %s aside", path.c_str());
    return false;
  }
  reportError("Moved unreadable %s aside to %s", path.c_str(), aside.c_str());
  return true;
}

// The suffix mkostemp puts in place of "XXXXXX": six letters or digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;

bool isTemporaryOf(std::string_view entry, std::string_view file_name) {
  if (entry.size() != file_name.size() + kTemporaryInfix.size() + kTemporarySuffixLength ||
      entry.substr(0, file_name.size()) != file_name ||
      entry.substr(file_name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return false;
  }
  for (const char c : entry.substr(entry.size() - kTemporarySuffixLength)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Removes the temporary file when no write holds it: every write keeps an exclusive lock on its temporary
// file until it is renamed into place, and a process that dies loses its locks, so an unlocked one is a
// leftover. A write in progress in another process sharing the store directory keeps its file. The lock is
// held until the name is gone, so a write that locks the file later finds it removed and makes another.
void removeIfAbandoned(const std::string& temporary) {
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(temporary.c_str());
  }
  ::close(fd);
}

// Removes the temporary files (they may hold tokens) that writes of this store left behind when they
// were cut short, and nothing else.
void removeInterruptedWrites(const std::string& path) {
  const std::string directory = directoryOf(path);
  const std::string file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryOf(entry->d_name, file_name)) {
      continue;
    }
    removeIfAbandoned(directory + "/" + entry->d_name);
  }
  ::closedir(listing);
}

// A new temporary file for a write of path, locked. Between its creation and the lock, a load in another
// process may take it for a leftover and remove it: then the lock is on a file without a name, and a new
// one is made. -1 when none can be made.
int lockedTemporaryFile(const std::string& path, std::string& temporary) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
      return -1;
    }
    struct stat info {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// info is the new file's, as it is in place, when the replacement succeeded.
bool replaceFileAtomically(const std::string& path, const std::string& text, struct stat& info) {
  std::string temporary;
  // Held until the file is renamed into place: the clean-up at load leaves it alone.
  const int fd = lockedTemporaryFile(path, temporary);
  if (fd < 0) {
    return false;
  }
  // Renamed while still locked: once closed and unlocked, a load elsewhere would take it for a leftover.
  const bool replaced = writeAll(fd, text) && ::fsync(fd) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!replaced || ::fstat(fd, &info) != 0) {
    info = {};  // matches no file
  }
  if (!replaced) {
    ::unlink(temporary.c_str());
  }
  ::close(fd);  // written and synced already: an error of close changes nothing in the file
  if (replaced) {
    syncDirectory(directoryOf(path));
  }
  return replaced;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // Store files are small: read in one go at the size the file has, then on until its end.
  std::string content;
  struct stat info {};
  const std::size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  content.resize(expected + 1);  // one byte more, so that the end is seen in the same read
  std::size_t have = 0;
  for (;;) {
    if (have == content.size()) {
      content.resize(content.size() * 2);
    }
    const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the end, or an error that ends the reading as it would a stream's
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(have);
  return content;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

StoreLoad readStoreFile(const std::string& path, std::string& text) {
  removeInterruptedWrites(path);
  std::optional<std::string> content = readWholeFile(path);
  if (content) {
    text = std::move(*content);
    return StoreLoad::Loaded;
  }
  if (!pathExists(path)) {
    return StoreLoad::Missing;
  }
  // The system's reason tells a file of another owner (permission) from one that is damaged or not a file.
  if (const int error = openErrorOf(path); error != 0) {
    reportError("Error can't open file %s: %s", path.c_str(), std::strerror(error));
  } else {
    reportError("Error can't open file %s", path.c_str());
  }
  return StoreLoad::Failed;
}

std::string storeFilePath(const char* file_name) {
  const std::string_view directory = configurations.store_path ? std::string_view(*configurations.store_path) : CURRENT_DIR;
  const std::string_view name(file_name);
  std::string path;
  path.reserve(directory.size() + name.size());
  path.append(directory);
  path.append(name);
  return path;
}

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The store layout of the tree written directly, as cJSON's formatted printer lays it out (an object's
// members one a line, an array's elements on one line after ", ") with the tabs made spaces; false for a
// tree with a number or a raw item in it, whose text only cJSON's own printer gives.
bool appendLayout(std::string& out, const cJSON* item, int depth) {
  const int type = item->type & 0xFF;
  if (type == cJSON_String) {
    appendQuoted(out, item->valuestring != nullptr ? item->valuestring : "");
  } else if (type == cJSON_False) {
    out += "false";
  } else if (type == cJSON_True) {
    out += "true";
  } else if (type == cJSON_NULL) {
    out += "null";
  } else if (type == cJSON_Object) {
    out += "{\n";
    for (const cJSON* member = item->child; member != nullptr; member = member->next) {
      indent(out, depth + 1);
      appendQuoted(out, member->string != nullptr ? member->string : "");
      out += ": ";
      if (!appendLayout(out, member, depth + 1)) {
        return false;
      }
      out += member->next != nullptr ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else if (type == cJSON_Array) {
    out += '[';
    for (const cJSON* element = item->child; element != nullptr; element = element->next) {
      if (!appendLayout(out, element, depth + 1)) {
        return false;
      }
      if (element->next != nullptr) {
        out += ", ";
      }
    }
    out += ']';
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string formatStoreLayout(const cJSON* root) {
  std::string layout;
  layout.reserve(512);
  if (root != nullptr && appendLayout(layout, root, 0)) {
    return layout;
  }
  layout.clear();
  const JsonPrinted printed(cJSON_Print(root));
  if (!printed) {
    return layout;
  }
  // cJSON escapes every tab inside strings, so each tab it prints is layout: after a key's colon it
  // becomes one space, as indentation two.
  const std::string_view text(printed.get());
  layout.reserve(text.size() * 2);
  std::size_t run = 0;  // the start of the text not yet copied, which holds no tab
  for (std::size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t', run)) {
    layout.append(text.data() + run, tab - run);
    layout += tab > 0 && text[tab - 1] == ':' ? " " : "  ";
    run = tab + 1;
  }
  layout.append(text.data() + run, text.size() - run);
  return layout;
}

// The loader taking the text whole lets the next write skip reading it back while the file stays as it is.
bool writeStoreText(const std::string& path, const std::string& text, const StoreCheck& loads_whole,
                    bool text_loads_whole) {
  struct stat written {};
  if (text.empty() || !moveAsideIfUnloadable(path, loads_whole) || !replaceFileAtomically(path, text, written)) {
    forgetWritten(path);
    reportError("Error can't open file %s", path.c_str());
    return false;
  }
  rememberWritten(path, written, written.st_ino != 0 && text_loads_whole);
  return true;
}

bool writeStoreFile(const std::string& path, const cJSON* root, const StoreCheck& loads_whole) {
  return writeStoreText(path, formatStoreLayout(root), loads_whole, root != nullptr && loads_whole(root));
}

namespace {

// A text as a cJSON string keeps it: up to its first zero byte.
std::string_view upToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

namespace {

// credentialText for members whose names and values need no escaping, as most do, written at its exact
// size in one go; nullopt for any other members.
std::optional<std::string> escapeFreeCredentialText(std::initializer_list<std::pair<const char*, TextArg>> members) {
  constexpr std::size_t kMost = 8;
  std::size_t lengths[kMost];  // of each value as it is written: up to its first zero byte
  if (members.size() > kMost) {
    return std::nullopt;
  }
  std::size_t size = 3;  // "{\n" and "}"
  std::size_t i = 0;
  for (const auto& [name, value] : members) {
    const std::string_view name_text(name);
    if (escapeFreeLength(name_text) != name_text.size()) {
      return std::nullopt;
    }
    size += name_text.size() + 8;  // the indent, its quotes, ": " and the line's end
    if (value) {
      // A zero byte is a control byte: when it is the first byte that would need escaping, the value
      // ends there and the part before it needs none.
      const std::size_t free = escapeFreeLength(*value);
      if (free != value->size() && (*value)[free] != '\0') {
        return std::nullopt;
      }
      lengths[i] = free;
      size += free + 2;
    } else {
      size += 5;  // false
    }
    ++i;
  }
  if (members.size() > 0) {
    --size;  // no comma after the last member
  }
  std::string text(size, '\0');
  char* out = text.data();
  const auto put = [&out](const char* bytes, std::size_t count) {
    if (count > 0) {  // an empty value's bytes may be no pointer at all
      std::memcpy(out, bytes, count);
      out += count;
    }
  };
  put("{\n", 2);
  i = 0;
  for (const auto& [name, value] : members) {
    put("  \"", 3);
    put(name, std::strlen(name));
    put("\": ", 3);
    if (value) {
      *out++ = '"';
      put(value->data(), lengths[i]);
      *out++ = '"';
    } else {
      put("false", 5);
    }
    if (++i < members.size()) {
      *out++ = ',';
    }
    *out++ = '\n';
  }
  *out = '}';
  return text;
}

}  // namespace

std::string credentialText(std::initializer_list<std::pair<const char*, TextArg>> members) {
  if (std::optional<std::string> text = escapeFreeCredentialText(members)) {
    return std::move(*text);
  }
  // What formatStoreLayout makes of credentialObject(members), written directly.
  std::string text;
  text.reserve(256);
  text += "{\n";
  std::size_t left = members.size();
  for (const auto& [name, value] : members) {
    text += "  ";
    appendQuoted(text, name);
    text += ": ";
    if (value) {
      appendQuoted(text, upToZero(*value));
    } else {
      text += "false";
    }
    text += --left > 0 ? ",\n" : "\n";
  }
  text += '}';
  return text;
}

bool writeCredentialStore(const std::string& path, std::initializer_list<std::pair<const char*, TextArg>> members,
                          const StoreMembers& store_members) {
  // Whether the loader takes the text whole, read from the members as it would be from the parsed text:
  // each member it loads found (by its name, letter case ignored, first match) as text or false, and a
  // token without control bytes.
  bool loads = true;
  constexpr std::size_t kMost = 8;
  std::size_t lengths[kMost];  // of the first members' names
  std::size_t i = 0;
  for (const auto& member : members) {
    if (i < kMost) {
      lengths[i++] = std::strlen(member.first);
    }
  }
  for (const StoreMember& wanted : store_members) {
    const std::size_t wanted_length = std::strlen(wanted.name);
    const std::pair<const char*, TextArg>* found = nullptr;
    i = 0;
    for (const auto& member : members) {
      // Names of other lengths cannot match: only those of the same length are compared.
      const std::size_t length = i < kMost ? lengths[i] : std::strlen(member.first);
      ++i;
      if (found == nullptr && length == wanted_length && strcasecmp(member.first, wanted.name) == 0) {
        found = &member;
      }
    }
    loads = loads && found != nullptr &&
            (!wanted.is_token || !found->second || isHeaderSafeToken(upToZero(*found->second)));
  }
  const StoreCheck loads_whole = [&store_members](const cJSON* existing) {
    return credentialStoreLoadsWhole(existing, store_members);
  };
  return writeStoreText(path, credentialText(members), loads_whole, loads);
}

namespace {

enum class MemberLoad { Text, False, Invalid, UnsafeToken };

MemberLoad memberLoad(const cJSON* item, const StoreMember& member) {
  if (isJsonString(item)) {
    return member.is_token && !isHeaderSafeToken(item->valuestring) ? MemberLoad::UnsafeToken : MemberLoad::Text;
  }
  return isJsonBooleanFalse(item) ? MemberLoad::False : MemberLoad::Invalid;
}

}  // namespace

StoreLoad loadCredentialStore(const std::string& path, const StoreMembers& members) {
  std::string text;
  if (const StoreLoad read = readStoreFile(path, text); read != StoreLoad::Loaded) {
    return read;
  }
  const JsonPtr root = parseOrReport(text, "Error before: ");
  if (!root) {
    return StoreLoad::Failed;
  }
  if (!isJsonObject(root.get())) {
    reportError("Invalid JSON format for %s file", path.c_str());
    return StoreLoad::Failed;
  }
  for (const StoreMember& member : members) {
    const cJSON* item = cJSON_GetObjectItem(root.get(), member.name);
    switch (memberLoad(item, member)) {
      case MemberLoad::Text:
        configurations.*member.field = item->valuestring;
        break;
      case MemberLoad::False:
        (configurations.*member.field).reset();
        break;
      case MemberLoad::UnsafeToken:
        // It would go into every later request's Authorization line as it is.
        reportError("Refusing %s in %s: a token cannot hold a control character", item->string, path.c_str());
        return StoreLoad::Failed;
      case MemberLoad::Invalid:
        // Name the member as the file spells it, or as it was looked for when it is missing.
        reportError("Invalid JSON format for json property %s", item != nullptr ? item->string : member.name);
        return StoreLoad::Failed;
    }
  }
  return StoreLoad::Loaded;
}

bool credentialStoreLoadsWhole(const cJSON* root, const StoreMembers& members) {
  if (!isJsonObject(root)) {
    return false;
  }
  for (const StoreMember& member : members) {
    const MemberLoad load = memberLoad(cJSON_GetObjectItem(root, member.name), member);
    if (load != MemberLoad::Text && load != MemberLoad::False) {
      return false;
    }
  }
  return true;
}

JsonPtr credentialObject(std::initializer_list<std::pair<const char*, TextArg>> members) {
  JsonPtr object(cJSON_CreateObject());
  for (const auto& [name, value] : members) {
    if (value) {
      const std::string text(*value);
      cJSON_AddStringToObject(object.get(), name, text.c_str());
    } else {
      cJSON_AddFalseToObject(object.get(), name);
    }
  }
  return object;
}

}  // namespace telora::detail
