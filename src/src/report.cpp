#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace telora::detail {

std::string escapeControlBytes(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string safe;
  safe.reserve(text.size() + 1);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      safe += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      safe += "\\x";
      safe += hex[c >> 4];
      safe += hex[c & 0x0F];
    } else {
      safe += ch;
    }
  }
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
  std::string safe = escapeControlBytes(line);
  safe += '\n';
  std::fwrite(safe.data(), 1, safe.size(), stderr);
}

}  // namespace telora::detail
