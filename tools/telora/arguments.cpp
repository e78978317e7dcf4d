// The command line of one command, checked against the command's parameters.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "cli.h"

namespace telora_cli {

// An index past the end gives nullopt here, where positional() throws std::out_of_range. HEIGHT of
// submit-data-with-loc is index 4, present once five positionals are given.
std::optional<std::string> Args::optionalPositional(std::size_t index) const {
  if (index < positionals.size()) return positionals[index];
  return std::nullopt;
}

std::optional<std::string> Args::option(std::string_view name) const {
  const auto found = options.find(name);
  // For an option that is not repeatable front() is the whole answer, since parseArguments refuses
  // a second value.
  if (found == options.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

// The shared empty list lets this return a reference when the option was not given. Otherwise the
// reference points into this Args and must not outlive it.
const std::vector<std::string>& Args::repeated(std::string_view name) const {
  static const std::vector<std::string> none;
  const auto found = options.find(name);
  return found == options.end() ? none : found->second;
}

bool Args::flag(std::string_view name) const { return flags.find(name) != flags.end(); }

long long Args::integer(std::string_view argumentName, const std::string& text) const {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading white space and stops at the first character it cannot use, so both ends
  // are tested: " 5" fails on its front, "12x" on *end. Empty text needs its own test, as end then
  // already stands on the terminator. ERANGE catches overflow, which is why errno is cleared
  // first.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) || *end != '\0' || errno == ERANGE) {
    throw UsageError(std::string(command) + ": " + std::string(argumentName) + " must be a whole number, not '" + text +
                     "'");
  }
  return value;
}

bool Args::boolean(std::string_view argumentName, const std::string& text) const {
  if (text == "true") return true;
  if (text == "false") return false;
  throw UsageError(std::string(command) + ": " + std::string(argumentName) + " must be true or false, not '" + text +
                   "'");
}

namespace {

// "-12.5" and "-3600" are values (a latitude, a time before 1970), not options.
bool looksLikeNegativeNumber(std::string_view text) {
  // "-.5" passes, while "-." is too short and counts as an option. The rest of the text is not
  // looked at: "-5x" is a value too, and integer() refuses it where a number is due.
  return text.size() > 1 && text[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(text[1])) || (text[1] == '.' && text.size() > 2));
}

// A lone "-" is a value. "--" does count as an option, and parseArguments picks it out before any
// lookup.
bool isOption(std::string_view text) { return text.size() > 1 && text[0] == '-' && !looksLikeNegativeNumber(text); }

const Param* findOption(const Command& command, std::string_view name) {
  for (const Param& param : command.params) {
    if (param.kind != ParamKind::Positional && param.kind != ParamKind::OptionalPositional && param.name == name) {
      return &param;
    }
  }
  return nullptr;
}

[[noreturn]] void usage(const Command& command, const std::string& problem) {
  throw UsageError(std::string(command.name) + ": " + problem + "\nusage: telora " + synopsis(command));
}

}  // namespace

// pretty and dataOnly are set to true but never to false, so the caller initialises them. The
// result keeps a view of command.name, so the command must outlive it.
Args parseArguments(const Command& command, const std::vector<std::string>& arguments, bool& pretty, bool& dataOnly) {
  Args args;
  args.command = command.name;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || !isOption(argument)) {
      args.positionals.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = argument.find('=');
    // Without '=' the position is npos and substr takes the whole argument. "--sensor=a=b" splits
    // at the first '=' into "--sensor" and "a=b"; "--sensor=" gives an empty value, not a missing
    // one.
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> inlineValue;
    if (equals != std::string::npos) inlineValue = argument.substr(equals + 1);
    if ((name == "--pretty" || name == "--data") && !inlineValue) {
      (name == "--pretty" ? pretty : dataOnly) = true;
      continue;
    }
    const Param* param = findOption(command, name);
    if (param == nullptr) usage(command, "unknown option " + name);
    if (param->kind == ParamKind::Flag) {
      if (inlineValue) usage(command, name + " takes no value");
      args.flags[name] = true;
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < arguments.size()) {
      // The next argument is consumed as it stands, even if it starts with a dash.
      value = arguments[++i];
    } else {
      usage(command, name + " needs a value (" + std::string(param->value) + ")");
    }
    std::vector<std::string>& values = args.options[name];
    if (param->kind != ParamKind::RepeatedOption && !values.empty()) usage(command, name + " is given twice");
    values.push_back(std::move(value));
  }

  // Whole numbers and booleans are checked here, so a command never starts on a value it cannot use.
  auto check = [&](const Param& param, const std::string& value) {
    try {
      if (param.type == ValueType::Integer) args.integer(param.name, value);
      if (param.type == ValueType::Boolean) args.boolean(param.name, value);
    } catch (const UsageError& error) {
      // integer() and boolean() begin their message with the command name and ": ", which usage()
      // adds again. The cut removes the first copy: 7 characters for "login".
      usage(command, std::string(error.what()).substr(command.name.size() + 2));
    }
  };
  // Both counters double as indexes. With four required positionals and one optional, the optional
  // one is read at 4 + 0.
  std::size_t required = 0, optional = 0;
  for (const Param& param : command.params) {
    if (param.kind == ParamKind::Positional) {
      if (args.positionals.size() <= required) usage(command, "missing " + std::string(param.name));
      check(param, args.positionals[required]);
      ++required;
    } else if (param.kind == ParamKind::OptionalPositional) {
      if (args.positionals.size() > required + optional) check(param, args.positionals[required + optional]);
      // Counted even when absent, so that required + optional ends as the largest number allowed:
      // with 4 + 1, a sixth positional is reported as unexpected.
      ++optional;
    } else if (param.kind == ParamKind::Json && !args.option(param.name)) {
      usage(command,
            "needs " + std::string(param.name) + " " + std::string(param.value) + " (a file, or - for standard input)");
    }
  }
  if (args.positionals.size() > required + optional) {
    usage(command, "unexpected argument '" + args.positionals[required + optional] + "'");
  }
  return args;
}

std::string synopsis(const Command& command) {
  std::string text(command.name);
  for (const Param& param : command.params) {
    text += ' ';
    // The placeholder carries its own leading space, so an option without one leaves no gap before
    // the bracket.
    const std::string value = param.value.empty() ? "" : " " + std::string(param.value);
    switch (param.kind) {
      case ParamKind::Positional:
        text += param.name;
        break;
      case ParamKind::OptionalPositional:
        text += "[" + std::string(param.name) + "]";
        break;
      case ParamKind::Option:
        text += "[" + std::string(param.name) + value + "]";
        break;
      case ParamKind::RepeatedOption:
        text += "[" + std::string(param.name) + value + "]...";
        break;
      case ParamKind::Flag:
        text += "[" + std::string(param.name) + "]";
        break;
      case ParamKind::Json:
        text += std::string(param.name) + value;
        break;
    }
  }
  return text;
}

}  // namespace telora_cli
