// devcloud: a local HTTPS stand-in for the cloud service, so the library and the gateway run without an
// account anywhere.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "api.h"
#include "certs.h"
#include "config_file.h"
#include "connections.h"
#include "files.h"
#include "server.h"

namespace {

const char* const kUsage =
    "usage: devcloud [options]   (each option also as --name=value)\n"
    "  --port N                 port on 127.0.0.1 (default 8443; 0 picks a free one)\n"
    "  --data DIR               data directory: database, CA and certificates (default ./devcloud-data)\n"
    "  --config PATH            where to write the library's config.json (default ./config.json)\n"
    "  --store-path DIR         \"store_path\" written into config.json (default: telora-store/ beside it)\n"
    "  --token-lifetime SECONDS lifetime of user tokens (default 86400; 0 issues tokens already expired)\n"
    "  --device-token-lifetime SECONDS  lifetime of device tokens (default 31536000)\n"
    "  --add-user EMAIL         create a user, reading the password from standard input, and exit\n"
    "  --add-account EMAIL      create an account administered by that user, print it with its\n"
    "                           activation code as one JSON line, and exit\n"
    "  --account-name NAME      the name of the account --add-account creates (default \"Board account\")\n"
    "  --connections N          open connections kept at most (default 20000, fewer when the process\n"
    "                           may not open that many files); past it, new and unfinished ones give way\n"
    "  --connections-per-address N  open connections one client address may hold (default 0: no limit\n"
    "                           of its own; clients on this machine share 127.0.0.1)\n"
    "  --handshakes-per-address N   TLS handshakes in progress one client address may have (default 0:\n"
    "                           no limit of its own)\n"
    "  --metrics                serve devcloud's figures in Prometheus' text format at GET /metrics\n"
    "  --help                   show this text\n"
    "  --version                show devcloud's version\n";

struct Options {
  int port = 8443;
  std::string dataDirectory = "devcloud-data";
  std::string configPath = "config.json";
  std::string storePath;
  std::string addUser;
  std::string addAccount;
  std::string accountName = "Board account";
  devcloud::Settings settings;
  devcloud::ConnectionLimits connections;
};

long long parseNumber(const std::string& text, const std::string& option, long long max) {
  std::size_t used = 0;
  long long value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 0 || value > max) {
    throw std::invalid_argument("the value of " + option + " must be a whole number from 0 to " + std::to_string(max));
  }
  return value;
}

enum class Parsed { Run, Usage, Version };

// Fills options from the command line; says when only the usage or the version was asked for.
Parsed parseOptions(int argc, char** argv, Options& options) {
  for (int index = 1; index < argc; ++index) {
    std::string option = argv[index];
    if (option == "--help" || option == "-h") return Parsed::Usage;
    if (option == "--version") return Parsed::Version;
    if (option == "--metrics") {
      options.settings.metrics = true;
      continue;
    }
    // "--port=0" is "--port 0": the value is what follows the first "=", and may itself hold one.
    std::string value;
    const std::size_t equals = option.find('=');
    if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.erase(equals);
      if (option == "--help" || option == "--version") throw std::invalid_argument(option + " takes no value");
    } else if (index + 1 >= argc) {
      throw std::invalid_argument("unknown option or missing value: " + option);
    } else {
      value = argv[++index];
    }
    if (option == "--port") {
      options.port = static_cast<int>(parseNumber(value, option, 65535));
    } else if (option == "--data") {
      options.dataDirectory = value;
    } else if (option == "--config") {
      options.configPath = value;
    } else if (option == "--store-path") {
      options.storePath = value;
    } else if (option == "--token-lifetime") {
      options.settings.userTokenSeconds = parseNumber(value, option, 100LL * 365 * 24 * 3600);
    } else if (option == "--device-token-lifetime") {
      options.settings.deviceTokenSeconds = parseNumber(value, option, 100LL * 365 * 24 * 3600);
    } else if (option == "--add-user") {
      options.addUser = value;
    } else if (option == "--add-account") {
      options.addAccount = value;
    } else if (option == "--account-name") {
      options.accountName = value;
    } else if (option == "--connections") {
      // No connection at all would leave nothing to serve.
      const long long connections = parseNumber(value, option, 1000000);
      if (connections == 0) throw std::invalid_argument("the value of --connections must be at least 1");
      options.connections.pool.connections = static_cast<std::size_t>(connections);
    } else if (option == "--connections-per-address") {
      options.connections.pool.connectionsPerAddress = static_cast<std::size_t>(parseNumber(value, option, 1000000));
    } else if (option == "--handshakes-per-address") {
      options.connections.pool.handshakesPerAddress = static_cast<std::size_t>(parseNumber(value, option, 1000000));
    } else {
      throw std::invalid_argument("unknown option: " + option);
    }
  }
  return Parsed::Run;
}

std::string absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// The store directory of the library, as config.json names it: absolute and ending with "/".
std::string storePathFor(const Options& options) {
  std::string path = options.storePath.empty()
                         ? (std::filesystem::path(absolute(options.configPath)).parent_path() / "telora-store").string()
                         : absolute(options.storePath);
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

int addUser(devcloud::Store& store, const std::string& email) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  try {
    devcloud::addUserDirectly(store, email, password);
  } catch (const devcloud::ApiError& error) {
    std::fprintf(stderr, "devcloud: cannot add the user: %s\n", error.what());
    return 1;
  }
  std::printf("added user %s\n", email.c_str());
  return 0;
}

int addAccount(devcloud::Store& store, const Options& options) {
  try {
    const devcloud::Json account = devcloud::addAccountDirectly(store, options.addAccount, options.accountName);
    std::printf("%s\n", devcloud::printJson(account.get()).c_str());
  } catch (const devcloud::ApiError& error) {
    std::fprintf(stderr, "devcloud: cannot add the account: %s\n", error.what());
    return 1;
  }
  return 0;
}

int serve(devcloud::Store& store, const Options& options) {
  const std::string dataDirectory = absolute(options.dataDirectory);
  const devcloud::CertificateFiles certificates = devcloud::ensureCertificates(dataDirectory);

  // SIGINT and SIGTERM are taken by one waiting thread, so the server stops from ordinary code.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devcloud::Server server(store, options.settings, certificates, options.connections);
  const int port = server.bind(options.port);
  const std::string storePath = storePathFor(options);
  const std::string configPath = absolute(options.configPath);
  // The library's config.json (and the store directory it names). On a full disk devcloud serves what it
  // holds all the same, and writes the file once there is room.
  auto writeConfiguration = [&] {
    devcloud::makeDirectory(storePath, 0700);
    devcloud::makeDirectory(std::filesystem::path(configPath).parent_path().string(), 0755);
    devcloud::writeFileAtomically(configPath,
                                  devcloud::clientConfiguration(port, storePath, certificates.caCertificate), 0600);
    std::printf("config written to %s (CA %s)\n", configPath.c_str(), certificates.caCertificate.c_str());
    std::fflush(stdout);
  };
  std::mutex stopping;
  std::condition_variable stopped;
  bool stop = false;
  std::thread configurationWriter;
  try {
    writeConfiguration();
  } catch (const std::exception& failure) {
    if (!devcloud::diskFull(failure)) throw;
    std::fprintf(stderr, "devcloud: config.json is not written yet (%s): it is written once there is room\n",
                 failure.what());
    configurationWriter = std::thread([&] {
      std::unique_lock<std::mutex> lock(stopping);
      while (!stopped.wait_for(lock, std::chrono::seconds(1), [&] { return stop; })) {
        try {
          writeConfiguration();
          return;
        } catch (const std::exception& again) {
          if (devcloud::diskFull(again)) continue;
          std::fprintf(stderr, "devcloud: %s: config.json is not written\n", again.what());
          return;
        }
      }
    });
  }

  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  });
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  const bool served = server.serve();
  // Wakes the waiter when serving ended for another reason than a signal.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  if (configurationWriter.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(stopping);
      stop = true;
    }
    stopped.notify_one();
    configurationWriter.join();
  }
  std::printf("stopped\n");
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything devcloud writes holds secrets or points to them (password hashes, activation codes, keys,
  // reset mails, the CA the library trusts): it is readable by this user alone, whatever the directory.
  ::umask(077);
  // A client that goes away mid-answer must end only its connection.
  ::signal(SIGPIPE, SIG_IGN);
  // Each request allocates and frees a few pages' worth (SQLite's undo records, the answer): without a
  // higher threshold, every free at the top of a thread's heap hands those pages back to the kernel, one
  // system call per request, and the next request faults them in again.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(devcloud::kHeapKept));
  Options options;
  try {
    switch (parseOptions(argc, argv, options)) {
      case Parsed::Usage:
        std::fputs(kUsage, stdout);
        return 0;
      case Parsed::Version:
        std::printf("devcloud %s\n", TELORA_PROJECT_VERSION);
        return 0;
      case Parsed::Run:
        break;
    }
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "devcloud: %s\n%s", error.what(), kUsage);
    return 2;
  }
  try {
    const std::string dataDirectory = absolute(options.dataDirectory);
    devcloud::makeDirectory(dataDirectory, 0700);
    options.settings.mailDirectory = dataDirectory + "/mail";
    options.settings.databasePath = dataDirectory + "/devcloud.db";
    // Files an earlier run left open to others are closed first; SQLite gives its -wal and -shm files the
    // mode of the database file.
    for (const char* name : {"devcloud.db", "devcloud.db-wal", "devcloud.db-shm", "ca-key.pem", "ca.pem",
                             "server-key.pem", "server.pem"}) {
      devcloud::keepPrivate(dataDirectory + "/" + name);
    }
    // Two serving processes on one database would hand out the same submission numbers and keep tokens
    // that the other revoked: one serves a data directory at a time. Adding a user or an account beside it
    // is an ordinary writer of the database and needs no lock.
    const bool serving = options.addUser.empty() && options.addAccount.empty();
    if (serving) devcloud::lockDirectory(dataDirectory + "/devcloud.lock", dataDirectory);
    devcloud::Store store(dataDirectory + "/devcloud.db");
    if (!options.addUser.empty()) return addUser(store, options.addUser);
    if (!options.addAccount.empty()) return addAccount(store, options);
    return serve(store, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "devcloud: %s\n", error.what());
    return 1;
  }
}
