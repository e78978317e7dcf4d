// The gateway's two readers of response envelopes, and the escaping its messages share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report.h"

namespace skyrelay {

// True when the envelope parses, is an object and its "code" is a number equal to responseCode; every
// other case writes one line on standard error and gives false. The caller keeps the text.
bool checkResponseValue(std::optional<std::string_view> response, int responseCode);

// A copy of the text member "activationCode" of the envelope's "data" object, owned by the caller; nullopt
// when it is missing or not a text (an envelope that does not parse or is no object is also reported).
std::optional<std::string> getActivationCode(std::optional<std::string_view> response);

// The text with its control bytes written out ("\n", "\xHH"), as the library writes them in its messages,
// so that a text from outside stays on its line and cannot drive the terminal.
using telora::detail::escapeControlBytes;

}  // namespace skyrelay
