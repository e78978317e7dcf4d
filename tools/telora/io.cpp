// Reading records and secrets, and printing answers.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli.h"
#include "json_holder.h"

namespace telora_cli {

namespace {

// The whole of an open file; errno tells why when it cannot be read.
bool readAll(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string readJsonSource(const std::string& source) {
  const std::string name = source == "-" ? std::string("standard input") : source;
  std::string text;
  if (source == "-") {
    if (!readAll(STDIN_FILENO, text))
      throw UsageError("cannot read standard input: " + std::string(std::strerror(errno)));
  } else {
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UsageError("cannot read " + source + ": " + std::strerror(errno));
    struct stat status {};
    // A directory opens, but reading it fails with a message that names no file.
    const bool isDirectory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    const bool read = !isDirectory && readAll(fd, text);
    const int error = errno;
    close(fd);
    if (isDirectory) throw UsageError("cannot read " + source + ": it is a directory");
    if (!read) throw UsageError("cannot read " + source + ": " + std::strerror(error));
  }
  // A zero byte would end the text early for the parser and hide what follows it.
  if (text.find('\0') != std::string::npos) throw UsageError(name + " holds a zero byte");
  return text;
}

Secret::~Secret() { explicit_bzero(text_.data(), text_.size()); }

namespace {

termios savedTerminal, quietTerminal;
volatile std::sig_atomic_t echoIsOff = 0;

// Ctrl-C at the prompt must not leave the terminal without echo. Ctrl-Z stops with echo on, and once
// the shell brings the prompt back (fg) echo goes off again before another key is read.
void restoreTerminal(int signal) {
  const int savedErrno = errno;
  if (echoIsOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(signal, SIG_DFL);
  if (signal != SIGTSTP) {
    std::raise(signal);  // delivered, with the default action, when this handler returns
    return;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  std::raise(SIGTSTP);  // stops here until continued
  std::signal(SIGTSTP, restoreTerminal);
  if (echoIsOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal);
  errno = savedErrno;
}

std::string readLine(std::istream& in, bool& gotOne) {
  std::string line;
  gotOne = static_cast<bool>(std::getline(in, line));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Secret readFromTerminal(std::string_view prompt) {
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) throw UsageError("cannot read the terminal's settings");
  quietTerminal = savedTerminal;
  quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP}) std::signal(signal, restoreTerminal);
  // Echo goes off before the prompt shows (what was typed before it is dropped, never echoed), so nothing
  // typed after the prompt is ever echoed or lost; afterwards echo comes back without dropping type-ahead.
  echoIsOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal);
  std::cerr << prompt << std::flush;
  bool gotOne = false;
  Secret secret(readLine(std::cin, gotOne));
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  echoIsOff = 0;
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP}) std::signal(signal, SIG_DFL);
  std::cerr << "\n";
  if (!gotOne) throw UsageError("no password given");
  return secret;
}

}  // namespace

Secret readSecret(std::string_view prompt, bool confirm) {
  if (isatty(STDIN_FILENO)) {
    Secret secret = readFromTerminal(prompt);
    if (confirm) {
      const Secret again = readFromTerminal("Again: ");
      if (again.text() != secret.text()) throw UsageError("the two entries differ");
    }
    return secret;
  }
  bool gotOne = false;
  Secret secret(readLine(std::cin, gotOne));
  if (!gotOne) throw UsageError("no password on standard input (one line is read)");
  return secret;
}

namespace {

using telora::detail::JsonPrinted;
using telora::detail::JsonPtr;

// Two spaces per level, one member or element per line, empty containers as {} and []. Scalars are
// printed by cJSON, so texts keep its escaping.
void printIndented(const cJSON* item, int depth, std::string& out) {
  const bool isObject = cJSON_IsObject(item), isArray = cJSON_IsArray(item);
  if (!isObject && !isArray) {
    const JsonPrinted text(cJSON_PrintUnformatted(item));
    if (!text) throw std::bad_alloc();
    out += text.get();
    return;
  }
  const char open = isObject ? '{' : '[', close = isObject ? '}' : ']';
  if (item->child == nullptr) {
    out += open;
    out += close;
    return;
  }
  out += open;
  for (const cJSON* child = item->child; child != nullptr; child = child->next) {
    out += "\n" + std::string(2 * (depth + 1), ' ');
    if (isObject) {
      const JsonPtr key(cJSON_CreateString(child->string));
      const JsonPrinted keyText(key ? cJSON_PrintUnformatted(key.get()) : nullptr);
      if (!keyText) throw std::bad_alloc();
      out += keyText.get();
      out += ": ";
    }
    printIndented(child, depth + 1, out);
    if (child->next != nullptr) out += ',';
  }
  out += "\n" + std::string(2 * depth, ' ') + close;
}

}  // namespace

std::string renderEnvelope(const std::string& envelope, bool pretty, bool dataOnly) {
  if (!pretty && !dataOnly) return envelope + "\n";
  const JsonPtr tree(cJSON_Parse(envelope.c_str()));
  if (!tree) return envelope + "\n";
  const cJSON* shown = dataOnly ? cJSON_GetObjectItemCaseSensitive(tree.get(), "data") : tree.get();
  if (shown == nullptr) return "null\n";
  std::string out;
  if (pretty) {
    printIndented(shown, 0, out);
  } else {
    const JsonPrinted text(cJSON_PrintUnformatted(shown));
    if (!text) throw std::bad_alloc();
    out = text.get();
  }
  return out + "\n";
}

int exitStatusOf(const std::string& envelope) {
  const JsonPtr tree(cJSON_Parse(envelope.c_str()));
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(tree.get(), "code");
  if (!cJSON_IsNumber(code)) return kRefusedByService;
  if (code->valuedouble == 0) return kNoAnswer;
  return code->valuedouble >= 200 && code->valuedouble < 300 ? kAnswered : kRefusedByService;
}

std::string requestLine(std::string_view method, std::string_view url, long code, long long milliseconds) {
  std::string shown(url);
  const std::size_t scheme = shown.find("://");
  if (scheme != std::string::npos) {
    const std::size_t host = scheme + 3;
    const std::size_t authorityEnd = std::min(shown.find_first_of("/?#", host), shown.size());
    const std::size_t at = shown.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= host) shown.erase(host, at + 1 - host);
  }
  std::string line = std::string(method) + " " + shown + " " + std::to_string(code);
  if (code == 0) line += " (no answer)";
  return line + " " + std::to_string(milliseconds) + " ms";
}

}  // namespace telora_cli
