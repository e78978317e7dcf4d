// telora: one operation of the cloud service per command, from the shell.
//   telora [-C DIR] [-v] [--pretty] [--data] COMMAND [ARGUMENTS]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "device_management.h"
#include "rest.h"
#include "telora.h"

namespace {

using telora_cli::UsageError;

struct GlobalOptions {
  std::vector<std::string> directories;  // -C, in order: each relative to the one before
  bool pretty = false;
  bool dataOnly = false;
  bool verbose = false;
  bool help = false;
};

// --verbose: the transport tells each request as it ends; the line holds no header and no body.
void showRequest(const telora::RequestRecord& record, void*) {
  const std::string line = telora_cli::requestLine(record.method, record.url, record.code, record.elapsed.count());
  std::fprintf(stderr, "telora: %s\n", line.c_str());
}

// The library refuses a reading of a sensor this board has not registered; the way out is add-component.
// Only the commands that name one sensor know which it was; without a device token the refusal was that.
void hintAtRegistration(const telora_cli::Command& command, const telora_cli::Args& args) {
  if (command.function.rfind("submitData", 0) != 0 || args.positionals.empty()) return;
  if (!telora::configurations.deviceToken) return;
  const std::string& sensor = args.positional(0);
  if (telora::getSensorComponentId(sensor)) return;
  std::fprintf(stderr,
               "telora: %s is not registered on this board; register it first with\n"
               "  telora add-component %s TYPE\n",
               sensor.c_str(), sensor.c_str());
}

bool writeAll(const std::string& text, std::FILE* stream) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

// The closest command name, for "did you mean": fewest single-letter edits.
std::string closestCommand(const std::string& typed) {
  std::string best;
  std::size_t bestDistance = typed.size() / 2 + 2;
  for (const telora_cli::Command& command : telora_cli::commands()) {
    const std::string_view name = command.name;
    std::vector<std::size_t> row(name.size() + 1);
    for (std::size_t j = 0; j <= name.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= typed.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= name.size(); ++j) {
        const std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (typed[i - 1] == name[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    if (row[name.size()] < bestDistance) {
      bestDistance = row[name.size()];
      best = std::string(name);
    }
  }
  return best;
}

// The library finds its configuration in the working directory, else in /etc/telora-lib/. Without one it
// would still create its stores here, so a command run in the wrong place is stopped before that.
void requireConfiguration() {
  const std::string local = std::string(telora::CURRENT_DIR) + telora::CONFIGURATION_FILE_NAME;
  const std::string system = std::string(telora::DEFAULT_CONFIG_DIR) + telora::CONFIGURATION_FILE_NAME;
  if (access(local.c_str(), F_OK) != 0 && access(system.c_str(), F_OK) != 0) {
    throw UsageError("no config.json here or in " + std::string(telora::DEFAULT_CONFIG_DIR) +
                     " (-C DIR runs where it is)");
  }
}

int run(int argc, char** argv) {
  GlobalOptions global;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "-C") {
      if (index + 1 >= argc) throw UsageError("-C needs a directory");
      global.directories.push_back(argv[++index]);
    } else if (argument.rfind("-C", 0) == 0 && argument.size() > 2) {
      global.directories.push_back(argument.substr(2));
    } else if (argument == "--pretty") {
      global.pretty = true;
    } else if (argument == "--data") {
      global.dataOnly = true;
    } else if (argument == "-v" || argument == "--verbose") {
      global.verbose = true;
    } else if (argument == "--help" || argument == "-h") {
      global.help = true;
    } else if (argument == "--version") {
      return writeAll(telora::telora_get_version() + "\n", stdout) ? 0 : 1;
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError("unknown option " + argument + "; telora help lists the options");
    } else {
      break;
    }
  }
  if (index >= argc) {
    if (global.help) return writeAll(telora_cli::overviewHelp(), stdout) ? 0 : 1;
    throw UsageError(
        "no command given\nusage: telora [-C DIR] [-v] [--pretty] [--data] COMMAND [ARGUMENTS]\n"
        "telora help lists the commands");
  }
  const std::string name = argv[index++];
  const telora_cli::Command* command = telora_cli::findCommand(name);
  if (command == nullptr) {
    const std::string suggestion = closestCommand(name);
    throw UsageError("unknown command '" + name + "'" +
                     (suggestion.empty() ? std::string() : "; did you mean " + suggestion + "?") +
                     "\ntelora help lists the commands");
  }
  std::vector<std::string> arguments(argv + index, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") global.help = true;
  }
  if (global.help) return writeAll(telora_cli::commandHelp(*command), stdout) ? 0 : 1;
  const telora_cli::Args args = telora_cli::parseArguments(*command, arguments, global.pretty, global.dataOnly);

  for (const std::string& directory : global.directories) {
    if (chdir(directory.c_str()) != 0) {
      throw UsageError("cannot change to directory " + directory + ": " + std::strerror(errno));
    }
  }
  if (command->needsLibrary) {
    requireConfiguration();
    telora::telora_init();
    if (global.verbose) telora::setRequestObserver(showRequest);
  }
  const telora_cli::Result result = command->run(args);
  // Refused before anything was sent: the library has written why on standard error.
  if (!result.local && !result.envelope) hintAtRegistration(*command, args);
  if (command->needsLibrary) telora::telora_cleanup();

  if (result.local) return writeAll(result.output, stdout) ? result.status : 1;
  if (!result.envelope) return telora_cli::kUsage;
  if (!writeAll(telora_cli::renderEnvelope(*result.envelope, global.pretty, global.dataOnly), stdout)) {
    std::fprintf(stderr, "telora: cannot write the answer: %s\n", std::strerror(errno));
    return 1;
  }
  return telora_cli::exitStatusOf(*result.envelope);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "telora: %s\n", error.what());
    return telora_cli::kUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "telora: %s\n", error.what());
    return 1;
  }
}
