// The two programs on the emulated board, as a user's board runs them: the same scripted temperatures on
// the simulated board and on the emulated one give the same sequence of screens and colours; the LED line
// follows the broker's LUCE messages and heatpanel's readings; a device that is missing or busy ends the
// program with its line and its status.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "emulated_testbed.h"
#include "kernel/lcd_driver.h"
#include "sim/state.h"
#include "skyrelay_fixture.h"

namespace gateway_test {

void PrintTo(const Screen& screen, std::ostream* out) { *out << describe({screen}); }

}  // namespace gateway_test

namespace {

using namespace gateway_test;
using emulated::GpioChipModel;
using emulated::LcdModuleModel;

// The ADS1115's count at 0.125 mV for a temperature of the thermistor module on 3.3 V: the middle of the
// whole degree, so that the conversion gives that degree back.
long rawFor(int celsius) {
  const double kelvin = celsius + 0.5 + 273.15;
  const double resistance = 100000.0 * std::exp(4275.0 * (1.0 / kelvin - 1.0 / 298.15));
  return std::lround(3.3 * 100000.0 / (resistance + 100000.0) / 0.000125);
}

// What the module showed, as the simulated board's terminal shows it: the ROM's bytes as the Latin-1
// characters they stand for, in UTF-8.
std::vector<Screen> screensOf(const LcdModuleModel& model) {
  std::vector<Screen> screens;
  const auto text = [](const std::string& rom) {
    std::string latin1;
    for (const char byte : rom) {
      latin1 += static_cast<char>(board::kernel::latin1Character(static_cast<std::uint8_t>(byte)));
    }
    return board::sim::latin1ToUtf8(latin1);
  };
  for (const emulated::ModuleScreen& shown : model.screens()) {
    Screen screen{text(shown.top), text(shown.bottom), {shown.color[0], shown.color[1], shown.color[2]}};
    if (screens.empty() || !(screens.back() == screen)) screens.push_back(screen);
  }
  return screens;
}

// From the first screen with text on it: before that, the two boards light up differently (the simulated
// display is drawn once the program opens it, the module from its power-up).
std::vector<Screen> fromFirstText(std::vector<Screen> screens) {
  const std::string blank = visible("");
  const auto first = std::find_if(screens.begin(), screens.end(),
                                  [&](const Screen& screen) { return screen.top != blank || screen.bottom != blank; });
  screens.erase(screens.begin(), first);
  return screens;
}

// The board: the LCD module on /dev/i2c-1, the Raspberry Pi's GPIO chip, the ADS1115 at 1-0048.
class EmulatedProgramTest : public ConnectedTest {
 protected:
  void SetUp() override {
    if (!emulated::preloaded()) GTEST_SKIP() << "needs umockdev's preload library (run through ctest)";
    ConnectedTest::SetUp();
  }

  void addDevices() {
    bed_.addI2cBus(1, lcd_);
    bed_.addGpioChip(chip_);
    adc_ = bed_.addIioDevice(
        "1-0048", 0,
        {{"name", "ads1015"}, {"in_voltage0_raw", std::to_string(rawFor(20))}, {"in_voltage0_scale", "0.125000000"}});
  }

  void setTemperature(std::optional<int> celsius) {
    bed_.setAttribute(adc_, "in_voltage0_raw", celsius ? std::to_string(rawFor(*celsius)) : "0");
  }

  // A directory of its own for one run of the gateway: its stores, its device, its settings.
  std::string boardDirectory(const std::string& id, const std::string& members) {
    return boardOfItsOwn(id, R"("queue": false, "device_id": ")" + id + R"(", "device_name": ")" + id + "\"" + members);
  }

  emulated::Testbed bed_;
  LcdModuleModel lcd_;
  GpioChipModel chip_{"gpiochip0", "pinctrl-bcm2711", 54};
  std::string adc_;
};

constexpr char LINUX_BOARD[] =
    R"(, "board": {"backend": "linux", "led": {"chip": "gpiochip0", "line": 4}, "button": {"chip": "gpiochip0", "line": 17}})";

TEST_F(EmulatedProgramTest, TheGatewayShowsWhatItShowsOnTheSimulatedBoard) {
  const std::vector<int> script = {21, 24, 19, 30, 30, 18};
  std::string list;
  for (const int celsius : script) list += (list.empty() ? "" : ", ") + std::to_string(celsius);

  const std::string simulated = boardDirectory("board-simulated", "");
  writeFile(simulated + "/board-control.json", "{\"temperature\": [" + list + "]}");
  auto reference = start(static_cast<long>(script.size()), Program::Errors::Terminal, "10", {}, simulated);
  ASSERT_EQ(reference->wait(60s), 0) << reference->errors();
  const std::vector<Screen> wanted = fromFirstText(gateway_test::screensOf(reference->errors()));
  ASSERT_TRUE(inOrder(wanted, {screen("Temp: 30 \xC2\xB0"
                                      "C",
                                      "Send to Cloud", GREEN)}))
      << describe(wanted);

  addDevices();
  // A pass clears the display, then reads: each clear sets the reading the next pass takes.
  std::size_t passes = 0;
  lcd_.onClear([&] {
    const std::vector<emulated::ModuleScreen> shown = lcd_.screens();
    if (shown.size() >= 2 && shown[shown.size() - 2].top.rfind("Temp:", 0) == 0) ++passes;
    setTemperature(script[std::min(passes, script.size() - 1)]);
  });
  const std::string emulatedBoard = boardDirectory("board-emulated", LINUX_BOARD);
  auto program = start(static_cast<long>(script.size()), Program::Errors::Pipe, "10", {}, emulatedBoard);
  ASSERT_EQ(program->wait(60s), 0) << program->errors();
  EXPECT_EQ(fromFirstText(screensOf(lcd_)), wanted) << describe(screensOf(lcd_));
  EXPECT_TRUE(lcd_.faults().empty()) << lcd_.faults().front();
  EXPECT_NE(program->errors().find(", board linux (LCD /dev/i2c-1 at 0x3e, backlight 0x62; LED line 4 of "
                                   "/dev/gpiochip0 (pinctrl-bcm2711); temperature in_voltage0 of ads1015 "
                                   "(/sys/bus/iio/devices/iio:device0), thermistor on 3.3 V)\n"),
            std::string::npos)
      << program->errors();
}

TEST_F(EmulatedProgramTest, TheLedLineFollowsLuceAndARailReadingIsNeitherPublishedNorSent) {
  addDevices();
  setTemperature(23);
  const std::string where = boardDirectory("board-emulated", LINUX_BOARD);
  Subscriber readings(*broker_, "temperatura");
  auto program = start(0, Program::Errors::Pipe, "10", {}, where);
  ASSERT_TRUE(waitUntil([&] { return lcd_.screen().bottom == visible("Send to Cloud"); }, 30s)) << program->errors();
  EXPECT_FALSE(chip_.line(4).high);
  ASSERT_TRUE(publish(*broker_, "LUCE", "ON"));
  EXPECT_TRUE(waitUntil([&] { return chip_.line(4).high; }, 10s)) << "the LED follows LUCE";
  ASSERT_TRUE(publish(*broker_, "LUCE", "OFF"));
  EXPECT_TRUE(waitUntil([&] { return !chip_.line(4).high; }, 10s));

  // The thermistor comes loose: the pass says so, shows it, and sends nothing until it reads again.
  setTemperature(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return lcd_.screen().top == visible("Errore Sensore"); }, 10s)) << program->errors();
  const std::size_t published = readings.messages().size();
  ASSERT_TRUE(
      waitUntil([&] { return program->errors().find("no temperature from the sensor") != std::string::npos; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readings.messages().size(), published) << "nothing published at the rail";
  setTemperature(26);
  EXPECT_TRUE(waitUntil(
      [&] {
        return lcd_.screen().top == visible(
                                        "Temp: 26 \xDF"
                                        "C");
      },
      10s));
  program->stop();
  const std::string errors = program->errors();
  EXPECT_NE(
      errors.find("skyrelay: no temperature from the sensor: the thermistor reads 0.0000 V of 3.3 V (raw 0 at "
                  "in_voltage0 of ads1015 (/sys/bus/iio/devices/iio:device0)): at the ground rail, the thermistor "
                  "is disconnected; nothing is published or sent until it gives one\n"),
      std::string::npos)
      << errors;
  EXPECT_NE(errors.find("skyrelay: the sensor gives temperatures again, after "), std::string::npos) << errors;
  for (const Message& message : readings.messages()) EXPECT_NE(message.payload, "-273") << "a rail reading went out";
}

struct GatewayDeviceCase {
  const char* name;
  const char* errors;  // all the program writes on standard error
};

void PrintTo(const GatewayDeviceCase& c, std::ostream* out) { *out << c.name; }

class GatewayDeviceTest : public EmulatedProgramTest, public ::testing::WithParamInterface<GatewayDeviceCase> {};

// A device that is missing, refuses or is held by another: its line, then the program's own text and 99.
TEST_P(GatewayDeviceTest, EndsTheGatewayWithItsLineAndStatus99) {
  addDevices();
  const std::string name = GetParam().name;
  if (name == "LcdNak") lcd_.setPresent(false, true);
  if (name == "LedBusy") chip_.hold(4, "gpio-leds");
  const std::string where = boardDirectory(
      "board-emulated", name == "NoChannel"
                            ? R"(, "board": {"led": {"chip": "gpiochip0"}, "temperature": {"channel": "in_voltage1"}})"
                            : LINUX_BOARD);
  auto program = start(1, Program::Errors::Pipe, "10", {{"TELORA_BOARD", "linux"}}, where);
  EXPECT_EQ(program->wait(20s), 99);
  EXPECT_EQ(program->errors(), GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, GatewayDeviceTest,
    ::testing::Values(
        GatewayDeviceCase{"LcdNak",
                          "skyrelay: the LCD controller at 0x3e on /dev/i2c-1 does not answer: No such device or "
                          "address\nCan't create the LCD object, exiting\n"},
        GatewayDeviceCase{"LedBusy",
                          "skyrelay: cannot request GPIO line 4 of /dev/gpiochip0 (pinctrl-bcm2711) as an output: "
                          "Device or resource busy (held by \"gpio-leds\")\nCan't create mraa::Gpio object, exiting\n"},
        GatewayDeviceCase{"NoChannel",
                          "skyrelay: no IIO channel in_voltage1 of ads1015 (/sys/bus/iio/devices/iio:device0): "
                          "/sys/bus/iio/devices/iio:device0/in_voltage1_raw: No such file or directory\nCan't create "
                          "the temperature sensor object, exiting\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- heatpanel --------------------------------------------------------------------------------------------

class EmulatedHeatpanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!emulated::preloaded()) GTEST_SKIP() << "needs umockdev's preload library (run through ctest)";
    writeFile(file("heatpanel.json"), std::string("{\"board\":") + (LINUX_BOARD + 10) + "}");
  }
  std::string file(const std::string& name) const { return directory_.path() + "/" + name; }

  std::unique_ptr<Program> run(long readings, const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> environment = {{"HEATPANEL_READINGS", std::to_string(readings)},
                                                      {"HEATPANEL_INTERVAL_MS", "0"},
                                                      {"HEATPANEL_SETTINGS", file("heatpanel.json")}};
    for (const auto& [name, value] : more) environment[name] = value;
    return std::make_unique<Program>(HEATPANEL_PROGRAM, directory_.path(), environment,
                                     more.count("TELORA_BOARD") ? Program::Errors::Terminal : Program::Errors::Pipe);
  }

  TemporaryDirectory directory_;
  emulated::Testbed bed_;
  LcdModuleModel lcd_;
  GpioChipModel chip_{"gpiochip0", "pinctrl-bcm2711", 54};
};

TEST_F(EmulatedHeatpanelTest, ScreensLowestAndHighestTheButtonsResetAndTheLedsBlink) {
  const std::vector<int> temperatures = {22, 25, 20, 24, 27};
  const std::vector<bool> button = {false, false, false, true, false};
  writeFile(file("control.json"),
            R"({"temperature": [22, 25, 20, 24, 27], "button": [false, false, false, true, false]})");
  writeFile(file("simulated.json"), R"({"board": {"backend": "simulated"}})");
  auto reference = run(5, {{"TELORA_BOARD", "simulated"},
                           {"HEATPANEL_SETTINGS", file("simulated.json")},
                           {"TELORA_BOARD_STATE", file("state.json")},
                           {"TELORA_BOARD_CONTROL", file("control.json")}});
  ASSERT_EQ(reference->wait(20s), 0) << reference->errors();
  const std::vector<Screen> wanted = fromFirstText(gateway_test::screensOf(reference->errors()));
  ASSERT_TRUE(inOrder(
      wanted, {screen("Temp 24", "Min 24 Max 24", {117, 29, 137}), screen("Temp 27", "Min 24 Max 27", {176, 44, 78})}))
      << describe(wanted);

  bed_.addI2cBus(1, lcd_);
  bed_.addGpioChip(chip_);
  const std::string adc = bed_.addIioDevice("1-0048", 0,
                                            {{"name", "ads1015"},
                                             {"in_voltage0_raw", std::to_string(rawFor(temperatures[0]))},
                                             {"in_voltage0_scale", "0.125000000"}});
  // A reading ends with the LED's blink: its end sets what the next reading finds.
  std::size_t reading = 0;
  chip_.onChange([&](unsigned offset, bool high) {
    if (offset != 4 || high) return;
    reading = std::min(reading + 1, temperatures.size() - 1);
    bed_.setAttribute(adc, "in_voltage0_raw", std::to_string(rawFor(temperatures[reading])));
    chip_.setInput(17, button[reading]);
  });
  auto program = run(5);
  ASSERT_EQ(program->wait(20s), 0) << program->errors();
  EXPECT_EQ(fromFirstText(screensOf(lcd_)), wanted) << describe(screensOf(lcd_));
  EXPECT_EQ(program->errors(),
            "heatpanel: board linux (button line 17 of /dev/gpiochip0 (pinctrl-bcm2711); LED line 4 of /dev/gpiochip0 "
            "(pinctrl-bcm2711); temperature in_voltage0 of ads1015 (/sys/bus/iio/devices/iio:device0), thermistor on "
            "3.3 V; LCD /dev/i2c-1 at 0x3e, backlight 0x62)\n");
  EXPECT_TRUE(lcd_.faults().empty()) << lcd_.faults().front();
  // One blink a reading, each lit for the 50 ms the display gives it.
  const emulated::LineState led = chip_.line(4);
  EXPECT_EQ(chip_.risingEdges(4), 5);
  for (std::size_t index = 1; index < led.changes.size(); ++index) {
    if (!led.changes[index].high && led.changes[index - 1].high) {
      EXPECT_GE(led.changes[index].when - led.changes[index - 1].when, 50ms);
    }
  }
}

TEST_F(EmulatedHeatpanelTest, WithoutItsI2cBusItEndsWithTheBussLineAndStatus99) {
  bed_.addGpioChip(chip_);
  bed_.addIioDevice("1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "13200"}, {"in_voltage0_scale", "0.125"}});
  auto program = run(1);
  EXPECT_EQ(program->wait(20s), 99);
  EXPECT_EQ(program->errors(),
            "heatpanel: cannot open the I2C bus /dev/i2c-1: No such file or directory (is I2C switched on? on a "
            "Raspberry Pi: dtparam=i2c_arm=on in config.txt, and the i2c-dev module loaded)\nCan't create all objects, "
            "exiting\n");
}

// The board blocks of docs/hardware.md, as a user copies them into heatpanel's settings: each runs on an
// emulated board wired as the page says, so that the page cannot drift from what the programs take.
std::vector<std::string> boardBlocksOfTheHardwarePage() {
  const std::string page = readFile(PROJECT_SOURCE_DIR "/docs/hardware.md");
  std::vector<std::string> blocks;
  const std::string open = "```json\n";
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    const std::size_t end = page.find("```", at);
    blocks.push_back(page.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// The count an ADC gives for the thermistor module at the middle of a whole degree.
long countFor(int celsius, double supplyVolts, double voltsPerCount) {
  const double kelvin = celsius + 0.5 + 273.15;
  const double resistance = 100000.0 * std::exp(4275.0 * (1.0 / kelvin - 1.0 / 298.15));
  return std::lround(supplyVolts * 100000.0 / (resistance + 100000.0) / voltsPerCount);
}

TEST_F(EmulatedHeatpanelTest, EachBoardBlockOfTheHardwarePageRunsAsWritten) {
  const std::vector<std::string> blocks = boardBlocksOfTheHardwarePage();
  ASSERT_EQ(blocks.size(), 2U) << "the Raspberry Pi's block and the BeagleBone's";

  // The Raspberry Pi: the LCD module and the ADS1115 on /dev/i2c-1, the header's GPIO chip.
  bed_.addI2cBus(1, lcd_);
  bed_.addGpioChip(chip_);
  bed_.addIioDevice("1-0048", 0,
                    {{"name", "ads1015"},
                     {"in_voltage0_raw", std::to_string(countFor(20, 3.3, 0.000125))},
                     {"in_voltage0_scale", "0.125000000"}});
  // The BeagleBone: its own ADC without a _scale file, the LCD module on /dev/i2c-2, GPIO1's chip.
  LcdModuleModel beagleLcd;
  GpioChipModel beagleChip{"gpiochip1", "4804c000.gpio", 32};
  bed_.addI2cBus(2, beagleLcd);
  bed_.addGpioChip(beagleChip);
  bed_.addIioDevice(
      "0-0000", 1,
      {{"name", "TI-am335x-adc.0.auto"}, {"in_voltage0_raw", std::to_string(countFor(25, 1.8, 0.00043956))}});

  struct Expected {
    LcdModuleModel& lcd;
    const char* start;
    const char* temperature;
  };
  const Expected expected[] = {
      {lcd_,
       "heatpanel: board linux (button line 17 of /dev/gpiochip0 (pinctrl-bcm2711); LED line 4 of /dev/gpiochip0 "
       "(pinctrl-bcm2711); temperature in_voltage0 of ads1015 (/sys/bus/iio/devices/iio:device0), thermistor on "
       "3.3 V; LCD /dev/i2c-1 at 0x3e, backlight 0x62)\n",
       "Temp 20"},
      {beagleLcd,
       "heatpanel: board linux (button line 16 of /dev/gpiochip1 (4804c000.gpio); LED line 28 of /dev/gpiochip1 "
       "(4804c000.gpio); temperature in_voltage0 of TI-am335x-adc.0.auto (/sys/bus/iio/devices/iio:device1), "
       "thermistor on 1.8 V; LCD /dev/i2c-2 at 0x3e, backlight 0x62)\n",
       "Temp 25"},
  };
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    SCOPED_TRACE(blocks[index]);
    writeFile(file("heatpanel.json"), "{" + blocks[index] + "}");
    auto program = run(1);
    ASSERT_EQ(program->wait(20s), 0) << program->errors();
    EXPECT_EQ(program->errors(), expected[index].start);
    const std::vector<Screen> shown = screensOf(expected[index].lcd);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const Screen& screen) {
      return screen.top.rfind(expected[index].temperature, 0) == 0;
    })) << describe(shown);
    EXPECT_TRUE(expected[index].lcd.faults().empty()) << expected[index].lcd.faults().front();
  }
}

}  // namespace
