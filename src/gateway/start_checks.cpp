/*
 * Answers the command line and tests, before the gateway runs, whether its configuration and store
 * files can be used. The checks return an empty optional to go on; otherwise they return a
 * message, which startProblemStatus logs and turns into an exit status. The configuration check
 * also yields the store directory that the access check then walks, so the two run in that order.
 * Files are opened but neither created nor changed.
 */
#include "start_checks.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "exit_status.h"
#include "json_holder.h"
#include "log.h"
#include "pending_file.h"
#include "reading_queue.h"
#include "telora.h"

namespace skyrelay {
namespace {

// The name is copied out at once because getpwuid reuses its storage on the next call, and
// storeAccessProblem names two users in one message. A uid without an entry gives its number, such
// as "user 1000".
std::string userName(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  return entry != nullptr ? entry->pw_name : "user " + std::to_string(user);
}

std::string workingDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
}

}  // namespace

// Only presence decides: a ./config.json that exists but cannot be read is still chosen, so the
// problem reported is about that file and the default directory is not tried.
std::string libraryConfigurationPath() {
  const std::string local = std::string(telora::CURRENT_DIR) + telora::CONFIGURATION_FILE_NAME;
  struct stat info {};
  if (::stat(local.c_str(), &info) == 0) {
    return local;
  }
  return std::string(telora::DEFAULT_CONFIG_DIR) + telora::CONFIGURATION_FILE_NAME;
}

std::optional<std::string> libraryConfigurationProblem(std::string& storeDirectory) {
  storeDirectory = telora::CURRENT_DIR;
  const std::string path = libraryConfigurationPath();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    // The fallback path is returned only when the local file was not found, so ENOENT here means
    // that both places lack it.
    if (path.rfind(telora::DEFAULT_CONFIG_DIR, 0) == 0 && error == ENOENT) {
      return "the library's configuration is missing: no " + std::string(telora::CONFIGURATION_FILE_NAME) + " in " +
             workingDirectory() + " or in " + telora::DEFAULT_CONFIG_DIR + " (see skyrelay(8))";
    }
    return "the library's configuration " + path + " cannot be read: " + std::strerror(error);
  }
  std::ostringstream text;
  text << file.rdbuf();
  const telora::detail::JsonPtr root(cJSON_Parse(text.str().c_str()));
  // Broken JSON gives a null root, which fails this test just as an array does.
  if (!cJSON_IsObject(root.get())) {
    return "the library's configuration " + path + " is not a JSON object";
  }
  const cJSON* host = cJSON_GetObjectItemCaseSensitive(root.get(), "host");
  if (!cJSON_IsString(host) || host->valuestring[0] == '\0') {
    return "the library's configuration " + path + " names no cloud host (\"host\")";
  }
  const cJSON* store = cJSON_GetObjectItemCaseSensitive(root.get(), "store_path");
  // A missing or non-text member leaves "./" in place.
  if (cJSON_IsString(store)) {
    storeDirectory = store->valuestring;
  }
  return std::nullopt;
}

std::optional<std::string> storeAccessProblem(const std::string& storeDirectory) {
  // Names are appended without a separator, so the directory has to end in a slash: "/a/b" and "c"
  // would give "/a/bc".
  const std::string directory = storeDirectory.empty() ? "./" : storeDirectory;
  const std::string hint = ": skyrelay runs as " + userName(::geteuid()) +
                           " (a run by hand as another user leaves such files; see skyrelay(8))";
  for (const char* name : {telora::AUTHORIZATION_FILE_NAME, telora::DEVICE_CONFIG_FILE_NAME,
                           telora::SENSOR_LIST_FILE_NAME, QUEUE_FILE_NAME, PENDING_FILE_NAME}) {
    const std::string path = directory + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      continue;  // not there yet: made when needed
    }
    // Really opening the file tests more than its mode bits, a read-only mount for instance.
    // Without O_CREAT or O_TRUNC its content stays as it is, and O_NOFOLLOW refuses a symbolic
    // link even if its target is usable.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      return "the store file " + path + " cannot be read and written: " + std::strerror(error) + "; it belongs to " +
             userName(info.st_uid) + hint;
    }
    ::close(fd);
  }
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0 && ::access(directory.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    return "the store directory " + directory + " cannot be written: " + std::strerror(error) + "; it belongs to " +
           userName(info.st_uid) + hint;
  }
  return std::nullopt;
}

namespace {

const char* const USAGE =
    "usage: skyrelay [--help | --version]\n"
    "The board's gateway: temperature readings to the MQTT broker and the cloud service, the LED from MQTT.\n"
    "  SKYRELAY_SETTINGS  its settings file (default ./skyrelay.json, owner-only)\n"
    "  TELORA_BOARD       the backend when the settings name none: linux, simulated, mraa where built\n"
    "The library's configuration is ./config.json, else /etc/telora-lib/config.json. See skyrelay(8).\n";

}  // namespace

std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) {
    return std::nullopt;
  }
  // An option counts only when alone; with a second argument, even --help ends in the usage on
  // standard error.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, stdout);
    return exit_status::EXIT_DONE;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("skyrelay %s\n", telora::VERSION_SHORT);
    return exit_status::EXIT_DONE;
  }
  std::fprintf(stderr, "skyrelay: unknown argument: %s\n%s", argv[1], USAGE);
  return exit_status::EXIT_USAGE;
}

std::optional<int> startProblemStatus() {
  std::string storeDirectory;
  if (const auto problem = libraryConfigurationProblem(storeDirectory)) {
    log::error(*problem);
    return exit_status::EXIT_NO_LIBRARY_CONFIGURATION;
  }
  if (const auto problem = storeAccessProblem(storeDirectory)) {
    log::error(*problem);
    return exit_status::EXIT_STORES_NOT_ACCESSIBLE;
  }
  return std::nullopt;
}

}  // namespace skyrelay
