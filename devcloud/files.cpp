/*
 * Reads and replaces whole files, creates directories, narrows file rights and locks a data
 * directory. A replacement goes through writeAll, fsync, rename and syncDirectory in that order,
 * so the target's name leads to the old content or to the complete new one. Failed system calls
 * that matter to the caller mostly become exceptions through fail, which takes its reason from
 * errno, while reads report failure in their return value.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "crypto.h"

namespace devcloud {
namespace {

// The text reads "<what> <path>: <the system's reason>".
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part: if it takes 6 of 10 bytes, the next round offers the other 4
    // from offset 6.
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("cannot write", path);
    done += static_cast<std::size_t>(written);
  }
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail("cannot open", directory);
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// An empty file gives an empty string, not nullopt, so it can be told from a file that did not
// open.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return content.str();
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::filesystem::path target(path);
  const std::string directory = target.parent_path().empty() ? "." : target.parent_path().string();
  // The temporary file lies in the target's own directory because rename cannot cross file
  // systems: conf/a.json gets conf/.a.json.tmp- and 12 hex digits.
  const std::string temporary = directory + "/." + target.filename().string() + ".tmp-" + toHex(randomBytes(6));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", temporary);
  try {
    writeAll(fd, content, temporary);
    // The umask may have cut bits from the mode given to open, so fchmod sets it exactly. The sync
    // must precede the rename, or a crash could leave the name on content that never reached the
    // disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) fail("cannot sync", temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot replace", path);
  }
  // An exception from here comes when the new content is already in place under its name.
  syncDirectory(directory);
}

void keepPrivate(const std::string& path) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link is left alone, as is a missing path.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), status.st_mode & 0700) != 0) fail("cannot make private", path);
}

void makeDirectory(const std::string& path, mode_t mode) {
  std::error_code error;
  const bool created = std::filesystem::create_directories(path, error);
  if (error || !std::filesystem::is_directory(path)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    throw std::system_error(error, "cannot create the directory " + path);
  }
  // A directory the operator made keeps the mode they chose.
  if (created) ::chmod(path.c_str(), mode);
}

bool diskFull(const std::exception& failure) {
  const auto* system = dynamic_cast<const std::system_error*>(&failure);
  // std::errc has no constant for a used-up quota, hence the comparison with the raw value.
  return system && (system->code() == std::errc::no_space_on_device || system->code().value() == EDQUOT);
}

void lockDirectory(const std::string& lockPath, const std::string& directory) {
  // Opened without O_TRUNC, because the file may hold the id of a running holder, which is read
  // below when the lock is taken.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open", lockPath);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // pread and close may change errno, which is still needed to choose the message and is put
    // back for fail.
    const int error = errno;
    char holder[32] = {};
    const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) {
      errno = error;
      fail("cannot lock", lockPath);
    }
    std::string pid(holder, got > 0 ? static_cast<std::size_t>(got) : 0);
    pid = pid.substr(0, pid.find_first_not_of("0123456789"));
    throw std::runtime_error("the data directory " + directory + " is in use by another devcloud (pid " +
                             (pid.empty() ? std::string("unknown") : pid) + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps the last digits of a longer old id from staying behind a shorter new
  // one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    fail("cannot write", lockPath);
  }
  // The descriptor stays open: the lock lasts as long as the process.
}

}  // namespace devcloud
