/*
 * Reads the temperature again and again and shows it with its lowest and highest values on two LCD
 * rows, over a backlight that goes from blue to red with warmth. The run loop opens the four
 * devices once, then hands them to each update together with one state object, which carries the
 * extremes and the sensor's last condition from reading to reading. Board settings and run options
 * are loaded before that. Unusable board settings give no configuration, while an unusable number
 * in the environment is reported and ignored.
 */
#include "panel.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

namespace heatpanel {
namespace {

// The pulse blocks the loop and adds to the pause between readings: an interval of 1000 ms makes a
// cycle of at least 1050 ms.
constexpr std::chrono::milliseconds LED_PULSE{50};

void failWith(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
}

// Clamping to 0 to 1 keeps the colour values within a byte, since converting a float outside the
// target type's range is undefined. The casts matter too: integer division would give 0 everywhere
// inside the range.
float fadeFor(int temperature) {
  if (temperature <= TEMPERATURE_RANGE_MIN_VAL) {
    return 0.0f;
  }
  if (temperature >= TEMPERATURE_RANGE_MAX_VAL) {
    return 1.0f;
  }
  return static_cast<float>(temperature - TEMPERATURE_RANGE_MIN_VAL) /
         static_cast<float>(TEMPERATURE_RANGE_MAX_VAL - TEMPERATURE_RANGE_MIN_VAL);
}

// Float to integer conversion truncates toward zero, which is the rounding the colour scale uses.
std::uint8_t component(float value) { return static_cast<std::uint8_t>(value); }

// A reset forgets both extremes at once: with 18 and 25 held and a reading of 21, both become 21.
void updateExtremes(std::int32_t temperature, bool reset, PanelState& state) {
  if (reset) {
    state.min_temperature = temperature;
    state.max_temperature = temperature;
    return;
  }
  if (temperature < state.min_temperature) {
    state.min_temperature = temperature;
  }
  if (temperature > state.max_temperature) {
    state.max_temperature = temperature;
  }
}

// The row is not cleared first, so the text itself must cover what an earlier, longer one left
// behind.
void showRow(board::Display& lcd, int row, const std::string& text) {
  lcd.setCursor(row, 0);
  lcd.write(text);
}

// A whole number of at least `minimum` from the environment; absent or unusable (reported) gives nothing.
std::optional<long> wholeNumberFromEnvironment(const char* name, long minimum) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "5s" fails because parsing stops at the s, an overflowing number fails by errno, and 0 fails
  // where the minimum is 1.
  if (errno != 0 || *end != '\0' || value < minimum) {
    std::fprintf(stderr, "heatpanel: ignoring %s=\"%s\": expected a whole number of at least %ld\n", name, text,
                 minimum);
    std::fflush(stderr);
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The parts are cut, not rounded: a fade of 0 gives 0, 0, 255, a fade of 0.5 gives 127, 32, 127,
// and a fade of 1 gives 255, 64, 0.
Color backlightColor(int temperature) {
  const float fade = fadeFor(temperature);
  return {component(fade * 255), component(fade * 64), component((1 - fade) * 255)};
}

// The trailing spaces wipe leftovers of a longer number: after "Temp 10", the text for 9 is one
// character shorter and a space covers the old 0.
std::string firstRow(int temperature) { return "Temp " + std::to_string(temperature) + "    "; }

std::string secondRow(const PanelState& state) {
  return "Min " + std::to_string(state.min_temperature) + " Max " + std::to_string(state.max_temperature) + "    ";
}

void temperature_update(board::TemperatureSensor& temperature_sensor, board::Button& button, board::Led& led,
                        board::Display& lcd, PanelState& state) {
  std::string why;
  const std::optional<int> reading = temperature_sensor.reading(why);
  // Without a reading the rows, the colour and the extremes stay as they were and the LED does not
  // blink. The flag limits the message to the first failure in a row.
  if (!reading) {
    if (!state.without_temperature) {
      std::fprintf(stderr, "heatpanel: no temperature: %s\n", why.c_str());
      std::fflush(stderr);
    }
    state.without_temperature = true;
    return;
  }
  if (state.without_temperature) {
    std::fprintf(stderr, "heatpanel: the sensor gives temperatures again\n");
    std::fflush(stderr);
  }
  state.without_temperature = false;
  const std::int32_t temperature = *reading;
  // The button is asked once per good reading, and a press restarts the extremes from this
  // temperature before the rows are drawn.
  updateExtremes(temperature, button.pressed(), state);

  showRow(lcd, 0, firstRow(temperature));
  showRow(lcd, 1, secondRow(state));

  const Color color = backlightColor(temperature);
  led.on();
  std::this_thread::sleep_for(LED_PULSE);
  led.off();
  lcd.setColor(color.r, color.g, color.b);
}

int run(board::Board& board, const RunOptions& options) {
  if (!board::isSupportedPlatform(board.platformType())) {
    failWith("Unsupported platform, exiting");
    return EXIT_UNSUPPORTED_PLATFORM;
  }

  auto button = board::openOrNull([&] { return board.openButton(board::BUTTON_DIGITAL_PIN); });
  auto led = board::openOrNull([&] { return board.openLed(board::LED_DIGITAL_PIN); });
  auto sensor = board::openOrNull(
      [&] { return board.openTemperatureSensor(board::TEMPERATURE_ANALOG_PIN, board::TEMPERATURE_SCALE); });
  auto lcd = board::openOrNull(
      [&] { return board.openDisplay(board::LCD_I2C_BUS, board::LCD_ADDRESS, board::LCD_RGB_ADDRESS); });
  // All four devices are tried before this check, which stops the run if even one is missing, so
  // the loop can dereference them freely.
  if (!button || !led || !sensor || !lcd) {
    failWith("Can't create all objects, exiting");
    return EXIT_MISSING_DEVICE;
  }

  std::fprintf(stderr, "heatpanel: board %s\n", board.description().c_str());
  std::fflush(stderr);
  PanelState state;
  // Failed readings count as well, so a limit of 3 means three attempts. The limit is tested
  // before the pause, so the last attempt ends the run without waiting.
  for (long reading = 1;; ++reading) {
    temperature_update(*sensor, *button, *led, *lcd, state);
    if (options.readings && reading >= *options.readings) {
      return 0;
    }
    std::this_thread::sleep_for(options.interval);
  }
}

board::BoardSettingsParse parseSettingsText(const std::string& text) {
  const char* end = nullptr;
  // The last argument demands that the text ends after the value, so "{} x" is refused.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithOpts(text.c_str(), &end, 1), cJSON_Delete);
  if (!root) {
    return {std::nullopt, "is not valid JSON"};
  }
  if (!cJSON_IsObject(root.get())) {
    return {std::nullopt, "must hold one JSON object"};
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    // An unknown member is an error, so a misspelt "bord" is reported instead of quietly leaving
    // the default board in use.
    if (std::strcmp(member->string, "board") != 0) {
      return {std::nullopt, std::string("has an unknown member \"") + member->string + "\""};
    }
  }
  // An object without "board" passes null here, the same as having no settings file.
  return board::parseBoardSettings(cJSON_GetObjectItemCaseSensitive(root.get(), "board"));
}

namespace {

// The whole settings file, or nothing and the reason. Only a regular file is read: a directory would read as
// no JSON, and a device or a pipe might never end (or, opened without O_NONBLOCK, never open).
std::optional<std::string> readSettingsFile(const char* path, std::string& problem) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  std::string text;
  // The check uses the open descriptor, not the path, so it concerns the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
  } else {
    char buffer[4096];
    for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) != 0;) {
      // An interrupted read is simply repeated; a count of 0, the end of the file, ends the loop.
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(descriptor);
  // The reason doubles as the failure flag, so the caller must pass it in empty. An empty file is
  // no failure here; it is refused later as invalid JSON.
  if (!problem.empty()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<board::BoardConfig> loadBoardSettings() {
  const char* path = std::getenv("HEATPANEL_SETTINGS");
  board::BoardSettingsParse parsed;
  std::string where;
  if (path == nullptr || *path == '\0') {
    parsed = board::parseBoardSettings(nullptr);
    where = "heatpanel: ";
  } else {
    where = std::string("heatpanel: settings file ") + path + " ";
    // On failure the reason lands in parsed.error while the configuration stays empty, so the
    // check below reports read and parse errors alike.
    if (const std::optional<std::string> text = readSettingsFile(path, parsed.error)) {
      parsed = parseSettingsText(*text);
    }
  }
  if (!parsed.config) {
    std::fprintf(stderr, "%s%s\n", where.c_str(), parsed.error.c_str());
    std::fflush(stderr);
  }
  return parsed.config;
}

RunOptions optionsFromEnvironment() {
  RunOptions options;
  // Left empty when the variable is absent or unusable, which makes run go on without end.
  options.readings = wholeNumberFromEnvironment("HEATPANEL_READINGS", 1);
  if (const auto interval = wholeNumberFromEnvironment("HEATPANEL_INTERVAL_MS", 0)) {
    options.interval = std::chrono::milliseconds(*interval);
  }
  return options;
}

}  // namespace heatpanel
