// The telora command: its command table, argument model and the pieces main() puts together.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace telora_cli {

// A usage error or a refused record: exit status 2, the message on standard error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command's argument is on the command line.
enum class ParamKind {
  Positional,          // NAME, required
  OptionalPositional,  // [NAME], only after the required ones
  Option,              // --name VALUE, at most once
  RepeatedOption,      // --name VALUE, any number of times
  Flag,                // --name
  Json,                // --json FILE: one JSON object, '-' for standard input
};

// What a positional must be; checked before anything runs.
enum class ValueType { Text, Integer, Boolean };

struct Param {
  std::string_view name;  // "DEVICE_ID" for positionals, "--device" for options
  ParamKind kind;
  std::string_view value;  // the value's placeholder in help ("ID"); empty for flags and positionals
  std::string_view help;
  ValueType type = ValueType::Text;
};

// The command line of one command, checked against its parameters.
class Args {
 public:
  std::string_view command;
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>, std::less<>> options;  // "--device" -> values
  std::map<std::string, bool, std::less<>> flags;

  const std::string& positional(std::size_t index) const { return positionals.at(index); }
  std::optional<std::string> optionalPositional(std::size_t index) const;
  std::optional<std::string> option(std::string_view name) const;
  const std::vector<std::string>& repeated(std::string_view name) const;
  bool flag(std::string_view name) const;
  // A positional or option value read as a whole decimal integer; a usage error names the argument.
  long long integer(std::string_view argumentName, const std::string& text) const;
  // "true" or "false"; a usage error names the argument otherwise.
  bool boolean(std::string_view argumentName, const std::string& text) const;
};

// What a command gives back: the library's envelope (nullopt when it refused the request), or an answer
// made on the board without a request.
struct Result {
  bool local = false;
  std::optional<std::string> envelope;
  std::string output;  // local: printed as it is
  int status = 0;      // local: the exit status

  static Result of(std::optional<std::string> envelope) { return Result{false, std::move(envelope), {}, 0}; }
  static Result localAnswer(std::string output, int status) {
    return Result{true, std::nullopt, std::move(output), status};
  }
};

// One member of a JSON record, as help shows it.
struct RecordMemberHelp {
  std::string_view name;
  std::string_view type;  // "text", "array of texts", ...
  std::string_view help;
};

struct Command {
  std::string name;           // kebab-case of the library operation ("create-a-device")
  std::string_view function;  // the library operation it runs ("createADevice"); empty if none
  std::string_view group;     // heading in help
  std::vector<Param> params;
  std::string_view summary;               // one line
  std::string_view details;               // more, for help COMMAND; may be empty
  std::vector<std::string_view> aliases;  // other names ("get-user-jwt-token" for login)
  std::vector<RecordMemberHelp> record;   // the members --json takes, when it takes a record
  std::function<Result(const Args&)> run;
  bool needsLibrary = true;  // false for help, completion and version: they run anywhere
};

// The command table: every command of telora, in help order.
const std::vector<Command>& commands();
// The command of that name or alias, or null.
const Command* findCommand(std::string_view name);
// The kebab-case form of a camelCase name: "activateADevice2" -> "activate-a-device2".
std::string kebabCase(std::string_view camelCase);

// Checks a command line against the command's parameters (arguments after the command name).
// Global options found among them (--pretty, --data) are taken out and set in the two flags.
Args parseArguments(const Command& command, const std::vector<std::string>& arguments, bool& pretty, bool& dataOnly);
// The command's synopsis: "create-a-device --json FILE".
std::string synopsis(const Command& command);

// Help, completion and the manual, written from the table.
std::string overviewHelp();
std::string commandHelp(const Command& command);
std::string bashCompletion();
std::string manualCommands();

// The text of --json's file (or of standard input for "-"); a usage error when it cannot be read.
std::string readJsonSource(const std::string& source);

// A secret read without echo from the terminal, or as one line of standard input when that is no
// terminal. Its memory is wiped when it goes.
class Secret {
 public:
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {}
  ~Secret();
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
// prompt is shown on a terminal only. confirm asks twice (for a new password) and refuses a mismatch.
Secret readSecret(std::string_view prompt, bool confirm = false);

// The envelope as it is printed: unchanged, or indented, or only its "data" member.
std::string renderEnvelope(const std::string& envelope, bool pretty, bool dataOnly);
// The exit status of an answer.
enum ExitStatus { kAnswered = 0, kRefusedByService = 1, kUsage = 2, kNoAnswer = 3 };
// kAnswered for a 2xx "code", kNoAnswer for code 0 (nothing answered), kRefusedByService for any other
// code or an envelope that is not one.
int exitStatusOf(const std::string& envelope);
// The line --verbose writes for one request, without its line break: method, URL, status (0 when no
// answer came) and milliseconds. A user name and password in the URL's authority are left out.
std::string requestLine(std::string_view method, std::string_view url, long code, long long milliseconds);

}  // namespace telora_cli
