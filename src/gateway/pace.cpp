/*
 * Builds a Pace from two environment variables, starting from the defaults and replacing a field
 * only once its text has passed the checks, so a bad value costs a warning.
 */
#include "pace.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "log.h"

namespace skyrelay {
namespace {

const char* environmentText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

void ignoring(const char* name, const char* text, const char* expected) {
  log::warning(std::string("ignoring ") + name + "=\"" + text + "\": expected " + expected);
}

}  // namespace

Pace paceFromEnvironment() {
  Pace pace;
  if (const char* text = environmentText("SKYRELAY_PASSES")) {
    char* end = nullptr;
    errno = 0;
    const long passes = std::strtol(text, &end, 10);
    // Trailing text as in "5x" leaves end on the x, and a number too large for long shows only in
    // errno.
    if (*end != '\0' || errno != 0 || passes < 1) {
      ignoring("SKYRELAY_PASSES", text, "a whole number of at least 1");
    } else {
      pace.passes = passes;
    }
  }
  if (const char* text = environmentText("SKYRELAY_WAIT_SCALE")) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    // Dividing by zero is ruled out here, as are "inf" and "nan", which strtod accepts.
    if (*end != '\0' || !std::isfinite(scale) || scale <= 0) {
      ignoring("SKYRELAY_WAIT_SCALE", text, "a number greater than 0");
    } else {
      pace.waitScale = scale;
    }
  }
  return pace;
}

}  // namespace skyrelay
