// The library's one error writer, and the escaping of control bytes its messages use. Not part of the
// public API.
#pragma once

#include <string>
#include <string_view>

namespace telora::detail {

// Writes one line on standard error (or hands it to the handler telora_set_message_handler set),
// printf-style, ending with a line break; line breaks and other control characters inside the text are
// written escaped.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with its control bytes written out ("\n" for a line break, "\xHH" for the others and DEL), so a
// text from outside stays on its line and cannot drive the terminal; `suffix` follows it as it is. Its size
// is reckoned first, so a text of many megabytes is held once more and never twice.
std::string escapeControlBytes(std::string_view text, std::string_view suffix = {});

}  // namespace telora::detail
