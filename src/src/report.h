// The library's one error writer, and the escaping of control bytes its messages use. Not part of the
// public API.
#pragma once

#include <string>
#include <string_view>

namespace telora::detail {

// Writes one line on standard error, printf-style, ending with a line break; line breaks and other control
// characters inside the text are written escaped.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with its control bytes written out ("\n" for a line break, "\xHH" for the others and DEL), so a
// text from outside stays on its line and cannot drive the terminal.
std::string escapeControlBytes(std::string_view text);

}  // namespace telora::detail
