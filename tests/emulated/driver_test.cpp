// The linux backend's drivers against the device models: the LCD module's byte stream, the GPIO chip's
// line requests and the IIO channel with the thermistor's conversion, first on the bus interface alone, then
// through the emulated device nodes a program opens, with every way a device can be missing or refuse.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/config.h"
#include "emulated_testbed.h"
#include "kernel/gpio_line.h"
#include "kernel/i2c_bus.h"
#include "kernel/iio_temperature.h"
#include "kernel/lcd_driver.h"
#include "kernel/linux_board.h"
#include "sim/lcd_model.h"

namespace {

using board::kernel::CharacterLcd;
using board::kernel::RgbBacklight;
using emulated::LcdModuleModel;

// The bus interface straight onto the model, for the protocol on its own.
class ModelBus : public board::kernel::I2cBus {
 public:
  // The bus keeps a reference, so the model must outlive it. Results pass through unchanged: 0, or
  // an errno value such as ENXIO.
  explicit ModelBus(LcdModuleModel& model) : model_(model) {}
  int write(int address, const std::uint8_t* bytes, std::size_t count) override {
    return model_.write(address, bytes, count);
  }
  const std::string& name() const override { return name_; }

 private:
  LcdModuleModel& model_;
  std::string name_ = "model bus";
};

// Turns the character codes the module shows into Latin-1 byte by byte, so that 0xDF becomes 0xB0
// and a row can be compared with the text given to the driver or with the simulated display.
std::string latin1(const std::string& rom) {
  std::string text;
  for (const char byte : rom)
    text += static_cast<char>(board::kernel::latin1Character(static_cast<std::uint8_t>(byte)));
  return text;
}

// ---- the LCD module's protocol ------------------------------------------------------------------------

// The module on the bus, both controllers through their power-up sequence.
class LcdDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lcd.initialize(), 0);
    ASSERT_EQ(backlight.initialize(), 0);
  }

  // The order of these members matters: the bus is built on the model and both drivers on the bus,
  // and members are initialized in the order of their declaration.
  LcdModuleModel model;
  ModelBus bus{model};
  CharacterLcd lcd{bus, 0x3E};
  RgbBacklight backlight{bus, 0x62};
};

TEST_F(LcdDriverTest, PowerUpLeavesTheModuleBlankAndWhiteWithoutAFault) {
  EXPECT_EQ(model.screen(), (emulated::ModuleScreen{std::string(16, ' '), std::string(16, ' '), {255, 255, 255}}));
  // The message is evaluated just when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(model.faults().empty()) << model.faults().front();
}

TEST_F(LcdDriverTest, RowsColourAndTheDegreeSignAsTheRomShowsThem) {
  lcd.setCursor(0, 0);
  // The literal is split because a hex escape takes as many hex digits as follow: "\xB0C" would be
  // read as one escape with the value 0xB0C.
  lcd.write(
      "Temp: 22 \xB0"
      "C");
  lcd.setCursor(1, 0);
  lcd.write("Send to Cloud");
  backlight.setColor(0, 255, 0);
  const emulated::ModuleScreen shown = model.screen();
  EXPECT_EQ(shown.top,
            "Temp: 22 \xDF"
            "C     ")
      << "the ROM's degree sign is 0xDF";
  EXPECT_EQ(latin1(shown.top),
            "Temp: 22 \xB0"
            "C     ");
  EXPECT_EQ(shown.bottom, "Send to Cloud   ");
  EXPECT_EQ(shown.color, (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(model.cursorRow(), 1);
  // The text has 13 characters from column 0, so the cursor rests on column 13. The colour change
  // in between must not move it.
  EXPECT_EQ(model.cursorColumn(), 13);
  EXPECT_TRUE(model.faults().empty()) << model.faults().front();
}

TEST_F(LcdDriverTest, OnlyWhatChangedCrossesTheBus) {
  lcd.setCursor(0, 0);
  lcd.write("Temp: 22 C");
  backlight.setColor(1, 2, 3);
  // The first drawing is left out of the counts, so what follows measures the repeated and the
  // changed text alone.
  model.resetCounts();
  lcd.setCursor(0, 0);
  lcd.write("Temp: 22 C");
  backlight.setColor(1, 2, 3);
  EXPECT_EQ(model.busBytes(), 0U) << "the same text and colour again";
  lcd.setCursor(0, 0);
  // Of the ten characters just the one at column 7 differs, 2 against 3. The driver has to move
  // the address there and send that character, both in one transfer.
  lcd.write("Temp: 23 C");
  // Address byte, 0x80 and the address command, 0x40 and the one character.
  EXPECT_EQ(model.busBytes(), 5U);
  EXPECT_EQ(model.transfers(), 1U);
  EXPECT_EQ(model.screen().top, "Temp: 23 C      ");
}

// Random operations on the driver and on the simulator's model of the same controller: after each, the
// emulated module shows what the simulated display shows.
TEST_F(LcdDriverTest, ShowsWhatTheSimulatedDisplayShowsAfterEveryOperation) {
  board::sim::LcdModel reference;
  // A fixed seed gives the same sequence in each run, so the step number in a failure is enough to
  // reproduce it.
  std::mt19937 random(27);
  // The texts include an empty one, one with trailing blanks and one of 45 characters, which is
  // longer than the 40 columns setCursor is given and so runs past the end of a row wherever it
  // starts.
  const std::vector<std::string> texts = {
      "Temp: 21 \xB0"
      "C",
      "Cloud Error",
      "x",
      "",
      "Impossibile aggiungere il sensore al catalogo",
      "Min -5 Max 100    "};
  for (int step = 0; step < 400; ++step) {
    // The values 3 and 4 both fall to the default, so about two steps in five write text.
    switch (random() % 5) {
      case 0:
        lcd.clear();
        reference.clear();
        break;
      case 1: {
        const int row = static_cast<int>(random() % 2);
        // Columns go up to 39 although 16 are visible, so text is also written out of view, where
        // it matters once the display has scrolled.
        const int column = static_cast<int>(random() % 40);
        lcd.setCursor(row, column);
        reference.setCursor(row, column);
        break;
      }
      case 2: {
        // Autoscroll is switched on in about a quarter of these steps and off in the rest, so most
        // writing happens without it.
        const bool on = random() % 4 == 0;
        lcd.setAutoscroll(on);
        reference.setAutoscroll(on);
        break;
      }
      default: {
        const std::string& text = texts[random() % texts.size()];
        lcd.write(text);
        reference.write(text);
        break;
      }
    }
    // An ASSERT ends the test at the first step that differs; later steps would start from two
    // displays already apart and say nothing new.
    ASSERT_EQ(latin1(model.screen().top), reference.visibleRow(0)) << "step " << step;
    ASSERT_EQ(latin1(model.screen().bottom), reference.visibleRow(1)) << "step " << step;
  }
  EXPECT_TRUE(model.faults().empty()) << model.faults().front();
}

TEST(LcdModuleModelTest, RefusesWhatARealControllerWouldNotTake) {
  LcdModuleModel model;
  // A transfer starts with a control byte: 0x00 announces commands, 0x40 characters, and 0x80 a
  // single command followed by another control byte. Command 0x01 clears the display, and a
  // command with its top bit set holds a memory address.
  const std::uint8_t clear[] = {0x00, 0x01};
  const std::uint8_t character[] = {0x40, 'A'};
  // Address 0x30 lies in the gap between the rows: row 0 ends at 0x27 and row 1 begins at 0x40.
  const std::uint8_t outside[] = {0x80, 0x80 | 0x30};
  const std::uint8_t dangling[] = {0x80};
  // A wrong address fails on the bus itself and leaves no entry in faults(), which is why four
  // faults are expected below and not five.
  EXPECT_EQ(model.write(0x3F, clear, sizeof clear), ENXIO) << "no device at that address";
  EXPECT_EQ(model.read(0x3E), EIO);
  EXPECT_EQ(model.write(0x3E, clear, sizeof clear), 0);
  // The character follows the clear at once, while the controller is still busy. The transfer
  // succeeds all the same, as a real bus would acknowledge it; just the fault list tells that the
  // character was lost.
  EXPECT_EQ(model.write(0x3E, character, sizeof character), 0);
  // Lets the clear come to its end, so that the next two writes are faulted for their own content
  // and not for arriving too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(model.write(0x3E, outside, sizeof outside), 0);
  EXPECT_EQ(model.write(0x3E, dangling, sizeof dangling), 0);
  const std::vector<std::string> faults = model.faults();
  ASSERT_EQ(faults.size(), 4U);
  EXPECT_EQ(faults[0], "a read from 0x3e");
  EXPECT_EQ(faults[1], "character 0x41 while the controller was busy (ignored)");
  EXPECT_EQ(faults[2], "address 0x30 is outside the character memory");
  EXPECT_EQ(faults[3], "control byte 0x80 ends the transfer");
  EXPECT_EQ(model.screen().top, std::string(16, ' ')) << "the display was never switched on";
}

// ---- the thermistor behind an ADC, and a temperature channel, through IIO files -----------------------

struct RawCase {
  const char* adc;
  long raw;
  // The temperature cut to whole degrees, or empty where the driver must give a problem instead of
  // a value.
  std::optional<int> celsius;
};

void PrintTo(const RawCase& c, std::ostream* out) { *out << c.adc << "_" << c.raw; }

// A sysfs tree as the kernel lays it out, with the device's link through its bus address.
class SysfsTree {
 public:
  // The tree must exist before IioTemperature::open is called, since the constructor points
  // TELORA_BOARD_SYSFS at it. The variable belongs to the whole process, so two trees cannot be in
  // use at once.
  SysfsTree() {
    char pattern[] = "/tmp/telora-sysfs-XXXXXX";
    // mkdtemp writes the chosen name into its argument, which therefore has to be a writable
    // array.
    root_ = ::mkdtemp(pattern);
    ::setenv("TELORA_BOARD_SYSFS", root_.c_str(), 1);
  }
  ~SysfsTree() {
    ::unsetenv("TELORA_BOARD_SYSFS");
    std::filesystem::remove_all(root_);
  }
  // The device's directory, linked from bus/iio/devices/iio:deviceN.
  std::string device(const std::string& busAddress, int number, const std::map<std::string, std::string>& files) {
    const std::string relative = "devices/platform/i2c-1/" + busAddress + "/iio:device" + std::to_string(number);
    std::filesystem::create_directories(root_ + "/" + relative);
    std::filesystem::create_directories(root_ + "/bus/iio/devices");
    // A relative link target counts from the directory that holds the link. From bus/iio/devices
    // three steps up lead to the root, whichever temporary directory that is.
    std::filesystem::create_symlink("../../../" + relative,
                                    root_ + "/bus/iio/devices/iio:device" + std::to_string(number));
    for (const auto& [name, text] : files) set(relative, name, text);
    // The path below the root is what set() takes, so a test can change an attribute after the
    // channel is open.
    return relative;
  }
  // Opening the stream truncates the file, so a second call replaces the value. The stream is a
  // temporary and closes at the end of the statement, which puts the text in place before the next
  // reading.
  void set(const std::string& relative, const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/" + relative + "/" + name) << text << "\n";
  }

 private:
  std::string root_;
};

class ConversionTest : public ::testing::TestWithParam<RawCase> {};

// The ADS1115 at 4.096 V full scale (0.125 mV a count, the top count far above a 3.3 V supply) and a
// BeagleBone's 12-bit ADC at 1.8 V with the module on the ADC's own 1.8 V supply.
TEST_P(ConversionTest, RawValuesGiveWholeDegreesOrNoTemperature) {
  SysfsTree tree;
  board::TemperatureSettings settings;
  // The ads1115 cases keep the default settings, so they also check that the defaults find a
  // device named ads1015, its in_voltage0 channel and a supply of 3.3 V.
  const bool ads = std::string(GetParam().adc) == "ads1115";
  if (ads) {
    tree.device("1-0048", 0,
                {{"name", "ads1015"},
                 {"in_voltage0_raw", std::to_string(GetParam().raw)},
                 {"in_voltage0_scale", "0.125000000"}});
  } else {
    // This device has no scale file, so the millivolts a count stands for must come from the
    // settings: 1800 mV over 4095 counts, about 0.44 mV each.
    tree.device("44e0d000.tscadc", 0,
                {{"name", "TI-am335x-adc.0.auto"}, {"in_voltage0_raw", std::to_string(GetParam().raw)}});
    settings.iioDevice = "TI-am335x-adc.0.auto";
    settings.supplyVolts = 1.8;
    settings.millivoltsPerCount = 1800.0 / 4095.0;
  }
  std::string error;
  const auto channel = board::kernel::IioTemperature::open(settings, error);
  ASSERT_TRUE(channel) << error;
  const board::kernel::TemperatureReading reading = channel->read();
  if (GetParam().celsius) {
    ASSERT_TRUE(reading.celsius) << reading.problem;
    // Truncation goes toward zero, so a reading between -20 and -19 counts as -19, and both sides
    // of zero give 0.
    EXPECT_EQ(static_cast<int>(std::trunc(*reading.celsius)), *GetParam().celsius);
  } else {
    EXPECT_FALSE(reading.celsius) << *reading.celsius;
    EXPECT_NE(reading.problem.find("the thermistor reads"), std::string::npos) << reading.problem;
  }
}

// At 0.125 mV a count the 3.3 V supply is 26400 counts. Half of it, 13200, is 1650 mV and gives 25
// degrees, as does 2048 of the other ADC's 4095. Counts at or next to a rail, such as 1 and 26399,
// give no temperature, nor does 32767, which lies above the supply.
INSTANTIATE_TEST_SUITE_P(Table, ConversionTest,
                         ::testing::Values(RawCase{"ads1115", -3, std::nullopt}, RawCase{"ads1115", 0, std::nullopt},
                                           RawCase{"ads1115", 1, std::nullopt}, RawCase{"ads1115", 2000, -19},
                                           RawCase{"ads1115", 5600, 0}, RawCase{"ads1115", 8000, 8},
                                           RawCase{"ads1115", 13200, 25}, RawCase{"ads1115", 20000, 50},
                                           RawCase{"ads1115", 25000, 100}, RawCase{"ads1115", 26000, 147},
                                           RawCase{"ads1115", 26399, std::nullopt},
                                           RawCase{"ads1115", 26400, std::nullopt},
                                           RawCase{"ads1115", 32767, std::nullopt},
                                           RawCase{"beaglebone", 0, std::nullopt}, RawCase{"beaglebone", 1000, 3},
                                           RawCase{"beaglebone", 2048, 25}, RawCase{"beaglebone", 4095, std::nullopt}));

TEST(IioTest, TheRailsSayWhichRailAndTheScaleIsReadAtEveryReading) {
  SysfsTree tree;
  const std::string device =
      tree.device("1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "0"}, {"in_voltage0_scale", "0.125"}});
  std::string error;
  const auto channel = board::kernel::IioTemperature::open(board::TemperatureSettings{}, error);
  ASSERT_TRUE(channel) << error;
  EXPECT_NE(channel->read().problem.find("at the ground rail, the thermistor is disconnected"), std::string::npos);
  // 30000 counts at 0.125 mV are 3750 mV, above the 3300 mV supply, and must be reported as the
  // supply rail.
  tree.set(device, "in_voltage0_raw", "30000");
  EXPECT_NE(channel->read().problem.find("at the supply rail, the thermistor or its input is shorted"),
            std::string::npos);
  // The same count at twice the gain's scale is twice the voltage.
  tree.set(device, "in_voltage0_raw", "6600");
  // 6600 counts at 0.25 mV are 1650 mV, the same half of the supply as 13200 at 0.125. The channel
  // stays open throughout, so a scale remembered from its opening would give 825 mV and a much
  // lower temperature.
  tree.set(device, "in_voltage0_scale", "0.25");
  EXPECT_EQ(static_cast<int>(*channel->read().celsius), 25);
}

TEST(IioTest, FindsTheDeviceByItsBusAddressAndReadsTemperatureChannels) {
  SysfsTree tree;
  tree.device("1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "1"}, {"in_voltage0_scale", "0.125"}});
  // An _input file already holds thousandths of a degree: 21375 is 21.375 degrees, with no scale
  // to apply.
  tree.device("1-0077", 1, {{"name", "bmp280"}, {"in_temp_input", "21375"}});
  // A _raw file needs its scale: 350 times 62.5 is 21875 thousandths, or 21.875 degrees.
  tree.device("1-0018", 2, {{"name", "mcp9808"}, {"in_temp_raw", "350"}, {"in_temp_scale", "62.5"}});
  const auto temperature = [](const char* device, const char* channelName) -> std::optional<double> {
    board::TemperatureSettings settings;
    settings.iioDevice = device;
    settings.channel = channelName;
    std::string error;
    const auto channel = board::kernel::IioTemperature::open(settings, error);
    // A failed opening is recorded with its reason and gives an empty value; value_or(0) then lets
    // the comparison fail without reading an empty optional.
    if (!channel) {
      ADD_FAILURE() << error;
      return std::nullopt;
    }
    return channel->read().celsius;
  };
  EXPECT_DOUBLE_EQ(temperature("1-0077", "in_temp").value_or(0), 21.375);
  EXPECT_DOUBLE_EQ(temperature("mcp9808", "in_temp").value_or(0), 21.875);
}

struct MissingCase {
  const char* name;
  const char* device;
  const char* channel;
  const char* message;  // after the sysfs root
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class IioMissingTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(IioMissingTest, SaysWhatIsMissingAndWhere) {
  SysfsTree tree;
  // The missing scale file is there for the NoScale case. The other two fail earlier, at the
  // device or at the raw file, and so do not reach it.
  tree.device("1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "1"}});
  board::TemperatureSettings settings;
  settings.iioDevice = GetParam().device;
  settings.channel = GetParam().channel;
  std::string error;
  EXPECT_FALSE(board::kernel::IioTemperature::open(settings, error));
  // The temporary directory differs from run to run, so the expected messages carry ROOT in its
  // place. The name is taken from the variable the tree has set.
  const std::string root = std::getenv("TELORA_BOARD_SYSFS");
  std::string wanted = GetParam().message;
  // Replaces each occurrence, since the NoChannel message names the root twice.
  for (std::size_t at = wanted.find("ROOT"); at != std::string::npos; at = wanted.find("ROOT"))
    wanted.replace(at, 4, root);
  EXPECT_EQ(error, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IioMissingTest,
    ::testing::Values(
        MissingCase{"NoDevice", "ads1115", "in_voltage0",
                    "no IIO device named or at ads1115 in ROOT/bus/iio/devices (found: ads1015)"},
        MissingCase{"NoChannel", "ads1015", "in_voltage3",
                    "no IIO channel in_voltage3 of ads1015 (ROOT/bus/iio/devices/iio:device0): "
                    "ROOT/bus/iio/devices/iio:device0/in_voltage3_raw: No such file or directory"},
        MissingCase{"NoScale", "1-0048", "in_voltage0",
                    "the IIO channel in_voltage0 of 1-0048 (ROOT/bus/iio/devices/iio:device0) has no _scale file: "
                    "give \"millivolts_per_count\" in the board's temperature settings"}));

// ---- through the emulated device nodes ----------------------------------------------------------------

std::mutex reportedMutex;
// Guarded by reportedMutex: capture() appends under it and lines() copies under it, so a report
// from another thread cannot disturb a test reading the list.
std::vector<std::string> reported;

// Stands in for the board's problem reporter during a test. It stores a copy of the text, because
// a view does not keep the characters alive after the call.
void capture(std::string_view line) {
  const std::lock_guard<std::mutex> lock(reportedMutex);
  reported.emplace_back(line);
}

class EmulatedBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!emulated::preloaded()) GTEST_SKIP() << "needs umockdev's preload library (run through ctest)";
    // The list is shared by the tests of this process, so lines left by an earlier one are dropped
    // before the reporter is installed.
    reported.clear();
    board::setProblemReporter(capture);
    config_.backend = board::BACKEND_LINUX;
    config_.led.chips = {"gpiochip0"};
    config_.button.chips = {"gpiochip0"};
  }
  void TearDown() override {
    // Reporter and environment variable are process-wide and would otherwise carry over into the
    // next test.
    board::setProblemReporter(nullptr);
    ::unsetenv("TELORA_TEST_DENIED");
  }

  std::vector<std::string> lines() {
    const std::lock_guard<std::mutex> lock(reportedMutex);
    return reported;
  }

  // The models belong to the fixture and so outlive the testbed and the board, which are locals of
  // a test body. A test can still inspect or change them while the board is open.
  LcdModuleModel lcd_;
  emulated::GpioChipModel chip_{"gpiochip0", "pinctrl-bcm2711", 54};
  board::BoardConfig config_;
};

TEST_F(EmulatedBoardTest, TheBoardDrivesTheModuleTheLineAndReadsTheAdc) {
  emulated::Testbed bed;
  bed.addI2cBus(1, lcd_);
  bed.addGpioChip(chip_);
  const std::string adc = bed.addIioDevice(
      "1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "13200"}, {"in_voltage0_scale", "0.125000000"}});
  config_.led.activeLow = true;
  config_.button.bias = "pull-down";
  const auto board = board::kernel::makeLinuxBoard(config_);
  const auto display = board->openDisplay(0, 0, 0);
  const auto led = board->openDigitalOutput(4);
  const auto button = board->openButton(4);
  const auto sensor = board->openTemperatureSensor(0, 1);
  ASSERT_TRUE(display && led && button && sensor) << (lines().empty() ? "" : lines().front());
  EXPECT_EQ(board->description(),
            "linux (LCD /dev/i2c-1 at 0x3e, backlight 0x62; LED line 4 of /dev/gpiochip0 (pinctrl-bcm2711), active "
            "low; button line 17 of /dev/gpiochip0 (pinctrl-bcm2711); temperature in_voltage0 of ads1015 "
            "(/sys/bus/iio/devices/iio:device0), thermistor on 3.3 V)");

  display->setCursor(1, 3);
  display->write("hello");
  display->setColor(10, 20, 30);
  EXPECT_EQ(lcd_.screen(), (emulated::ModuleScreen{std::string(16, ' '), "   hello        ", {10, 20, 30}}));

  // An output must start inactive. With activeLow that is the high level, and write(true) pulls
  // the line low.
  const emulated::LineState started = chip_.line(4);
  EXPECT_EQ(started.output, true);
  EXPECT_TRUE(started.high) << "an inactive active-low output is high";
  led->write(true);
  EXPECT_FALSE(chip_.line(4).high);
  EXPECT_EQ(chip_.line(4).consumer, "emulated_board_tests");

  EXPECT_EQ(chip_.line(17).output, false);
  // Both bias flags are masked out and compared with one, which checks that pull-down is set and
  // also that pull-up is not.
  EXPECT_EQ(chip_.line(17).flags & (GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN),
            GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
  EXPECT_FALSE(button->pressed());
  chip_.setInput(17, true);
  EXPECT_TRUE(button->pressed());

  std::string why;
  EXPECT_EQ(sensor->reading(why), 25);
  // The open sensor must see the new count at its next reading. 0 is the ground rail, so the value
  // turns empty and the reason is in why.
  bed.setAttribute(adc, "in_voltage0_raw", "0");
  EXPECT_EQ(sensor->reading(why), std::nullopt);
  EXPECT_NE(why.find("the thermistor is disconnected"), std::string::npos) << why;
  EXPECT_TRUE(lcd_.faults().empty()) << lcd_.faults().front();
  // A reading at the rail is told through why alone; nothing may reach the problem reporter.
  EXPECT_TRUE(lines().empty()) << lines().front();
}

TEST_F(EmulatedBoardTest, AClosedLineIsFreeForTheNextProgramAndALabelFindsItsChip) {
  emulated::Testbed bed;
  bed.addGpioChip(chip_);
  // The names are tried in order. No chip is called pinctrl-rp1, so the second entry decides, and
  // it matches the chip's label rather than its device name.
  config_.led.chips = {"pinctrl-rp1", "pinctrl-bcm2711", "gpiochip0"};
  std::string error;
  auto first = board::kernel::GpioLine::request(config_.led, true, "first", error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->name(), "line 4 of /dev/gpiochip0 (pinctrl-bcm2711)");
  EXPECT_FALSE(board::kernel::GpioLine::request(config_.led, true, "second", error));
  // Destroying the object gives the line back: the consumer is empty again and the request refused
  // a moment ago now succeeds.
  first.reset();
  EXPECT_TRUE(chip_.line(4).consumer.empty());
  EXPECT_TRUE(board::kernel::GpioLine::request(config_.led, true, "second", error)) << error;
}

struct RefusalCase {
  const char* name;
  const char* message;  // the one line the device's opening gives
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// EmulatedBoardTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class RefusingDeviceTest : public EmulatedBoardTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each device that is missing, busy or refuses: no object, and one line naming it and the system's reason.
TEST_P(RefusingDeviceTest, GivesOneLineNamingTheDevice) {
  emulated::Testbed bed;
  const std::string name = GetParam().name;
  // The last argument is false for SmbusOnly alone, which gives a bus that opens but lacks plain
  // I2C transfers.
  bed.addI2cBus(1, lcd_, name != "SmbusOnly");
  bed.addGpioChip(chip_);
  bed.addIioDevice("1-0048", 0, {{"name", "ads1015"}, {"in_voltage0_raw", "1"}, {"in_voltage0_scale", "0.125"}});
  // The first flag is the LCD controller and the second the backlight, so each can be silent while
  // the other answers.
  if (name == "LcdNak") lcd_.setPresent(false, true);
  if (name == "BacklightNak") lcd_.setPresent(true, false);
  if (name == "NoBus") config_.lcd.bus = 7;
  // The variable names the node whose opening is to be denied; TearDown removes it.
  if (name == "BusPermission") ::setenv("TELORA_TEST_DENIED", "/dev/i2c-1", 1);
  if (name == "ChipPermission") ::setenv("TELORA_TEST_DENIED", "/dev/gpiochip0", 1);
  if (name == "LineBusy") chip_.hold(4, "gpio-leds");
  if (name == "NoLine") config_.led.line = 60;
  if (name == "NoChip") config_.led.chips = {"gpiochip3", "pinctrl-rp1"};
  if (name == "NoChannel") config_.temperature.channel = "in_voltage2";
  // The cases above have to change the configuration and the models first, because the board is
  // made from config_ and the devices are opened right after.
  const auto board = board::kernel::makeLinuxBoard(config_);
  // The case's name selects which device is opened: names with Line or Chip open the LED,
  // NoChannel the temperature sensor and the remaining ones the display. A new case must be named
  // to fit.
  const bool line = name.find("Line") != std::string::npos || name.find("Chip") != std::string::npos;
  if (line) {
    EXPECT_FALSE(board->openDigitalOutput(4));
  } else if (name != "NoChannel") {
    EXPECT_FALSE(board->openDisplay(0, 0, 0));
  } else {
    EXPECT_FALSE(board->openTemperatureSensor(0, 1));
  }
  // The whole list is compared, so a second line about the same refusal fails the test as much as
  // a different text.
  EXPECT_EQ(lines(), std::vector<std::string>{GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RefusingDeviceTest,
    ::testing::Values(
        RefusalCase{"NoBus",
                    "cannot open the I2C bus /dev/i2c-7: No such file or directory (is I2C switched on? on "
                    "a Raspberry Pi: dtparam=i2c_arm=on in config.txt, and the i2c-dev module loaded)"},
        RefusalCase{"BusPermission",
                    "cannot open the I2C bus /dev/i2c-1: Permission denied (no permission: the user needs the "
                    "\"i2c\" group, or the udev rule in /usr/share/doc/telora/examples)"},
        RefusalCase{"SmbusOnly", "/dev/i2c-1 cannot make plain I2C transfers (its adapter knows SMBus only)"},
        RefusalCase{"LcdNak", "the LCD controller at 0x3e on /dev/i2c-1 does not answer: No such device or address"},
        RefusalCase{"BacklightNak",
                    "the LCD backlight controller at 0x62 on /dev/i2c-1 does not answer: No such device or address"},
        RefusalCase{"NoChip",
                    "no GPIO chip gpiochip3, pinctrl-rp1 for line 4: No such file or directory (gpioinfo lists the "
                    "chips and their labels)"},
        RefusalCase{"ChipPermission",
                    "cannot open the GPIO chip /dev/gpiochip0 for line 4: Permission denied (no permission: the user "
                    "needs the \"gpio\" group, or the udev rule in /usr/share/doc/telora/examples)"},
        RefusalCase{"NoLine", "no GPIO line 60 of /dev/gpiochip0 (pinctrl-bcm2711): the chip has 54 lines"},
        RefusalCase{"LineBusy",
                    "cannot request GPIO line 4 of /dev/gpiochip0 (pinctrl-bcm2711) as an output: Device or resource "
                    "busy (held by \"gpio-leds\")"},
        RefusalCase{"NoChannel",
                    "no IIO channel in_voltage2 of ads1015 (/sys/bus/iio/devices/iio:device0): "
                    "/sys/bus/iio/devices/iio:device0/in_voltage2_raw: No such file or directory"}));

TEST_F(EmulatedBoardTest, ALostLcdIsSaidOnceAndStartedAgainWhenItAnswers) {
  emulated::Testbed bed;
  bed.addI2cBus(1, lcd_);
  const auto board = board::kernel::makeLinuxBoard(config_);
  const auto display = board->openDisplay(0, 0, 0);
  ASSERT_TRUE(display);
  lcd_.setPresent(false, true);
  display->write("lost");
  // The second failed write must add no line, or an unplugged module would fill the log with each
  // update of the display.
  display->write("lost again");
  lcd_.setPresent(true, true);
  // The first operations after the module answers again have to bring it through its start before
  // they take effect; the report that it works again comes from here.
  display->setCursor(0, 0);
  display->write("back");
  EXPECT_EQ(lines(), (std::vector<std::string>{"the LCD controller at 0x3e on /dev/i2c-1: No such device or address",
                                               "the LCD controller at 0x3e on /dev/i2c-1 works again"}));
  // Just the text written after the return is shown. Neither lost text may reappear, and the
  // blanks show that the rest of the row was left clear.
  EXPECT_EQ(lcd_.screen().top, "back            ");
  EXPECT_TRUE(lcd_.faults().empty()) << lcd_.faults().front();
}

}  // namespace
