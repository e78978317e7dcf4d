#include "report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "telora.h"

namespace telora::detail {

namespace {
std::atomic<MessageHandler> messageHandler{nullptr};
}  // namespace

std::string escapeControlBytes(std::string_view text, std::string_view suffix) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  // The exact size first: a text of many megabytes is then held once more, never twice.
  std::size_t size = text.size() + suffix.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += c == '\n' ? 1 : control(c) ? 3 : 0;
  }
  static const char hex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(size);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      safe += "\\n";
    } else if (control(c)) {
      safe += "\\x";
      safe += hex[c >> 4];
      safe += hex[c & 0x0F];
    } else {
      safe += ch;
    }
  }
  safe += suffix;
  return safe;
}

void reportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0U, '\0');
  if (length > 0) {
    std::vsnprintf(line.data(), line.size() + 1, format, args);
  }
  va_end(args);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  // Messages quote texts from files and from the service: their control characters are escaped, so a
  // message stays one line and cannot drive the terminal.
  if (const MessageHandler handler = messageHandler) {
    handler(escapeControlBytes(line));
    return;
  }
  const std::string safe = escapeControlBytes(line, "\n");
  std::fwrite(safe.data(), 1, safe.size(), stderr);
}

}  // namespace telora::detail

namespace telora {

void telora_set_message_handler(MessageHandler handler) { detail::messageHandler = handler; }

}  // namespace telora
