// Help, bash completion and the manual's command list, all written from the command table.
#include <set>

#include "cli.h"

namespace telora_cli {

namespace {

// Zero-based column where the right-hand text of a listed line starts.
constexpr std::size_t kColumn = 42;

// Pads on the right and never cuts: a text already at the width or beyond comes back whole, with
// no space after it, so listed checks the length before it calls this.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "  create-a-device --json FILE      create this board's device..."; a long synopsis gets its own line.
std::string listed(const std::string& left, std::string_view right, std::size_t indent = 2) {
  const std::string start = std::string(indent, ' ') + left;
  // The left part, indent included, may take 40 characters, which leaves two spaces before the
  // column. With the indent of 2, a 38-character text stays on the line; one of 39 makes 41, 41 +
  // 1 reaches 42, and the right text moves to a new line at the same column.
  if (start.size() + 1 >= kColumn) return start + "\n" + std::string(kColumn, ' ') + std::string(right) + "\n";
  return padded(start, kColumn) + std::string(right) + "\n";
}

// Distinct groups in the order the table first names them, so commands of one group need not stand
// together: A, B, A gives A, B.
std::vector<std::string_view> groups() {
  std::vector<std::string_view> order;
  for (const Command& command : commands()) {
    bool known = false;
    for (std::string_view group : order) known = known || group == command.group;
    if (!known) order.push_back(command.group);
  }
  return order;
}

// Leaves out just the two positional kinds, which makes it wider than the takesValue test in
// bashCompletion. The names are separated by spaces because compgen -W splits its word list there.
std::string valueOptionsOf(const Command& command) {
  std::string names;
  for (const Param& param : command.params) {
    if (param.kind != ParamKind::Positional && param.kind != ParamKind::OptionalPositional) {
      names += (names.empty() ? "" : " ") + std::string(param.name);
    }
  }
  return names;
}

// Text safe in a roff line: backslashes and dashes escaped, no control word at the line's start.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // A lone backslash would start a roff escape; \e prints one.
      out += "\\e";
    } else if (c == '-') {
      // Without the escape a formatter may print a typographic hyphen, and an option copied from
      // the manual would not work.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // \& has no width, but it keeps a leading dot or apostrophe from being taken as the start of a
  // request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string overviewHelp() {
  std::string text =
      "usage: telora [-C DIR] [-v] [--pretty] [--data] COMMAND [ARGUMENTS]\n"
      "\n"
      "Runs one operation of the cloud service with the configuration and stores of the current\n"
      "directory (./config.json, else /etc/telora-lib/config.json), and prints the service's answer as\n"
      "the response envelope {\"code\":STATUS,\"data\":BODY} on standard output.\n"
      "\n"
      "options:\n";
  text += listed("-C DIR", "run in DIR, where config.json and the stores are");
  text += listed("-v, --verbose", "one line per request on standard error: method, URL, status, milliseconds");
  text += listed("--pretty", "indent the JSON");
  text += listed("--data", "print only the envelope's \"data\"");
  text += listed("-h, --help", "this help; telora help COMMAND for one command");
  text +=
      "\n"
      "exit status: 0 for a 2xx code, 1 for another code, 3 when no answer came (code 0), 2 for a\n"
      "usage error or a request the library refused (the reason on standard error).\n";
  // One pass over the whole table for each group, so commands keep their table order within it.
  for (std::string_view group : groups()) {
    text += "\n" + std::string(group) + ":\n";
    for (const Command& command : commands()) {
      if (command.group == group) text += listed(synopsis(command), command.summary);
    }
  }
  text += "\nRecords with many fields are one JSON object: --json FILE, or --json - for standard input.\n";
  return text;
}

std::string commandHelp(const Command& command) {
  std::string summary(command.summary);
  // Summaries follow the synopsis unchanged in the overview, but open a sentence here. Only ASCII
  // a to z is shifted, by 32: 'c' (99) becomes 'C' (67).
  if (!summary.empty() && summary.front() >= 'a' && summary.front() <= 'z') summary.front() -= 'a' - 'A';
  std::string text = "usage: telora " + synopsis(command) + "\n\n" + summary + ".\n";
  if (!command.details.empty()) text += std::string(command.details) + "\n";
  if (!command.function.empty()) text += "Library operation: " + std::string(command.function) + "\n";
  if (!command.aliases.empty()) {
    text += "Also called:";
    for (std::string_view alias : command.aliases) text += " " + std::string(alias);
    text += "\n";
  }
  if (!command.params.empty()) {
    text += "\narguments:\n";
    for (const Param& param : command.params) {
      std::string left(param.name);
      if (!param.value.empty()) left += " " + std::string(param.value);
      text += listed(left, param.help);
    }
  }
  if (!command.record.empty()) {
    text += "\nmembers of the JSON object (none other is taken):\n";
    for (const RecordMemberHelp& member : command.record) {
      // The indent of 2 plus widths 22 and 18 puts the help text at column 42, in line with
      // kColumn in the arguments above; change them together.
      text += "  " + padded(std::string(member.name), 22) + padded(std::string(member.type), 18) +
              std::string(member.help) + "\n";
    }
  }
  return text;
}

std::string bashCompletion() {
  std::string names, valueOptions;
  std::set<std::string> seenValueOptions;
  for (const Command& command : commands()) {
    names += (names.empty() ? "" : " ") + std::string(command.name);
    for (std::string_view alias : command.aliases) names += " " + std::string(alias);
    for (const Param& param : command.params) {
      const bool takesValue = param.kind == ParamKind::Option || param.kind == ParamKind::RepeatedOption;
      // The set is touched only for options that take a value, and insert reports true only the
      // first time, so an option shared by several commands enters the pattern once, in table
      // order.
      if (takesValue && seenValueOptions.insert(std::string(param.name)).second) {
        valueOptions += (valueOptions.empty() ? "" : "|") + std::string(param.name);
      }
    }
  }
  // The loop looks for the command, the first word that is neither an option nor the directory
  // after -C. Then the word before the cursor decides: after -C or --json, paths are offered, with
  // IFS set to a newline so that names with spaces stay whole.
  std::string script =
      "# bash completion for telora, written from its command table (telora completion bash)\n"
      "_telora() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n"
      "      -C) ((i++)) ;;\n"
      "      -*) ;;\n"
      "      *) command=${COMP_WORDS[i]}; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case $prev in\n"
      "    -C) local IFS=$'\\n'; compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
      "    --json) local IFS=$'\\n'; compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return "
      ";;\n";
  // Nothing is offered where a free value is due. --json may be in this pattern too, but its own
  // arm stands earlier and case takes the first match. An empty pattern would be a bash syntax
  // error, hence the test.
  if (!valueOptions.empty()) script += "    " + valueOptions + ") COMPREPLY=(); return ;;\n";
  script +=
      "  esac\n"
      "  local words\n"
      "  case $command in\n"
      "    '') words='-C -v --verbose --pretty --data --help " +
      names +
      "' ;;\n"
      "    help) words='" +
      names +
      "' ;;\n"
      "    completion) words='bash' ;;\n";
  for (const Command& command : commands()) {
    const std::string options = valueOptionsOf(command);
    // help and completion already have arms above, and a command without options falls through to
    // the last arm.
    if (options.empty() || command.name == "help" || command.name == "completion") continue;
    std::string pattern(command.name);
    for (std::string_view alias : command.aliases) pattern += "|" + std::string(alias);
    script += "    " + pattern + ") words='" + options + " --pretty --data --help' ;;\n";
  }
  // This catch-all must stay last, or it would hide the arms of the commands.
  script +=
      "    *) words='--pretty --data --help' ;;\n"
      "  esac\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _telora telora\n";
  return script;
}

std::string manualCommands() {
  std::string text;
  for (std::string_view group : groups()) {
    text += ".SS " + roff(group) + "\n";
    for (const Command& command : commands()) {
      if (command.group != group) continue;
      // .TP takes the next line, the bold synopsis, as the tag and indents what follows, so the
      // line breaks here matter.
      text += ".TP\n.B " + roff(synopsis(command)) + "\n" + roff(command.summary);
      if (!command.function.empty()) text += " (" + roff(command.function) + ")";
      // The full stop joins the line already begun; at the start of a line roff would read it as a
      // control character.
      text += ".\n";
      if (!command.details.empty()) text += roff(command.details) + "\n";
    }
  }
  return text;
}

}  // namespace telora_cli
