#include "simulated_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "control.h"
#include "state.h"

namespace board::sim {
namespace {

constexpr double WAVE_CENTRE = 22.0;
constexpr double WAVE_AMPLITUDE = 3.0;
constexpr double WAVE_PERIOD_READINGS = 60.0;

std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool writeAll(int descriptor, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// The terminal the LCD is drawn on, shared by everything of the process that writes there: the frames, the
// board's complaints and the program's own lines (printLine), which may come from another thread. Each
// piece is written whole under one lock, so a line never lands inside a frame. A frame is drawn over the
// previous one (it moves back up over it); a line for the same terminal is written where the frame was
// and the frame drawn again below it, so the line stays readable and the panel stays in one piece.
class Terminal {
 public:
  static Terminal& instance() {
    static Terminal terminal;
    return terminal;
  }

  void drawFrame(const std::string& frame) {
    const std::lock_guard<std::mutex> lock(mutex_);
    writeAll(STDERR_FILENO, (frameShown_ ? BACK_OVER_FRAME : "") + frame);
    frame_ = frame;
    frameShown_ = true;
  }

  // The line is written as it is, without a copy: it may be large.
  void writeLine(int descriptor, std::string_view line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool overFrame = frameShown_ && showsWithFrame(descriptor);
    if (overFrame) {
      writeAll(STDERR_FILENO, std::string(BACK_OVER_FRAME) + ERASE_BELOW);
    }
    writeAll(descriptor, line);
    writeAll(descriptor, "\n");
    if (overFrame) {
      writeAll(STDERR_FILENO, frame_);
    }
  }

 private:
  // The frame is four lines; the cursor waits at the start of the line below it.
  static constexpr const char* BACK_OVER_FRAME = "\x1b[4F";
  static constexpr const char* ERASE_BELOW = "\x1b[J";

  // True when the descriptor writes on the terminal the frames are drawn on (standard error's).
  static bool showsWithFrame(int descriptor) {
    if (descriptor == STDERR_FILENO) {
      return true;
    }
    struct stat target {};
    struct stat drawing {};
    return ::isatty(descriptor) == 1 && ::fstat(descriptor, &target) == 0 && ::fstat(STDERR_FILENO, &drawing) == 0 &&
           target.st_rdev == drawing.st_rdev;
  }

  std::mutex mutex_;
  std::string frame_;
  bool frameShown_ = false;
};

void complain(const std::string& message) {
  Terminal::instance().writeLine(STDERR_FILENO, "simulated board: " + message);
}

// Replaces the file whole: a reader sees the old text or the new one, never a part.
// The temporary file a write of path goes through first: named after the path and the process, made once.
const std::string& temporaryFor(const std::string& path) {
  thread_local std::string made_for;
  thread_local pid_t made_in = 0;
  thread_local std::string temporary;
  const pid_t process = ::getpid();
  if (process != made_in || path != made_for) {
    temporary = path + ".tmp-" + std::to_string(process);
    made_for = path;
    made_in = process;
  }
  return temporary;
}

bool replaceFile(const std::string& path, std::string_view text) {
  const std::string& temporary = temporaryFor(path);
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    return false;
  }
  const bool written = writeAll(descriptor, text);
  const bool closed = ::close(descriptor) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int cause = errno;  // kept for the report, whatever the clean-up does to errno
    ::unlink(temporary.c_str());
    errno = cause;
    return false;
  }
  return true;
}

// The state shared by all devices of one simulated board, and the files behind it.
class Bench {
 public:
  explicit Bench(SimulatedPaths paths) : paths_(std::move(paths)), drawing_(::isatty(STDERR_FILENO) == 1) {}

  // The control file as it is now; when it is unreadable, the last good one (and the user is told once).
  const Control& control() {
    // Read at every reading, and mostly not there: plain system calls, no stream to set up each time.
    const int fd = ::open(paths_.control.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // No file: the defaults, which stay in place from one reading to the next while it stays away.
      if (!controlIsDefault_) {
        control_ = Control{};
        controlIsDefault_ = true;
      }
      if (!controlProblem_.empty()) reportControlProblem({});
      return control_;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the end, or an error that ends the reading as it would a stream's
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ControlParse parsed = parseControl(text);
    if (parsed.control) {
      control_ = *parsed.control;
      controlIsDefault_ = false;
    }
    reportControlProblem(parsed.error);
    return control_;
  }

  // Throws or returns false as the control file says for this device; true when it may open.
  bool mayOpen(const std::string& device) {
    const auto& failures = control().failingDevices;
    const auto failure = failures.find(device);
    if (failure == failures.end()) {
      return true;
    }
    if (failure->second == OpenFailure::Throw) {
      throw std::runtime_error("simulated board: cannot open the " + device);
    }
    return false;
  }

  // Records an opened device and publishes the state.
  void opened(OpenedDevice device) {
    state_.opened.push_back(std::move(device));
    stateText_.devicesOpened();
    publish();
  }

  // The number of the reading being taken now, counted from 0.
  long long takeReading() { return state_.readings++; }

  // The number of the latest reading (0 before the first).
  long long currentReading() const { return state_.readings > 0 ? state_.readings - 1 : 0; }

  SimulatedState& state() { return state_; }

  // Writes the state file and redraws the terminal after a change. The devices call it only when what they
  // show changed (the LED switched off again changes nothing), and a change that leaves the file's text as
  // it was written last does not replace the file.
  void publish() {
    // The text made before this one is what the file holds when the last write succeeded: that one, or a
    // text the same as the file's, which was therefore not written again.
    const std::string_view text = stateText_.write(state_);
    if (!fileIsCurrent_ || !stateText_.sameAsBefore() || !stateProblem_.empty()) {
      fileIsCurrent_ = replaceFile(paths_.state, text);
      if (!fileIsCurrent_) {
        reportStateProblem("cannot write " + paths_.state + ": " + std::strerror(errno));
      } else if (!stateProblem_.empty()) {
        reportStateProblem({});
      }
    }
    draw();
  }

 private:
  void draw() {
    if (!drawing_) {
      return;
    }
    Terminal::instance().drawFrame(terminalFrame(state_));
  }

  // Each distinct problem is said once, not at every reading.
  void reportControlProblem(const std::string& problem) {
    if (problem != controlProblem_ && !problem.empty()) {
      complain(paths_.control + ": " + problem + " (keeping the previous settings)");
    }
    controlProblem_ = problem;
  }

  void reportStateProblem(const std::string& problem) {
    if (problem != stateProblem_ && !problem.empty()) {
      complain(problem);
    }
    stateProblem_ = problem;
  }

  SimulatedPaths paths_;
  bool drawing_;
  Control control_;
  bool controlIsDefault_ = true;  // whether control_ is Control{} as it was made
  std::string controlProblem_;
  std::string stateProblem_;
  StateText stateText_;
  bool fileIsCurrent_ = false;  // whether the state file holds the latest text made, as this process wrote it
  SimulatedState state_;
};

using BenchPointer = std::shared_ptr<Bench>;

class SimulatedDisplay : public Display {
 public:
  explicit SimulatedDisplay(BenchPointer bench) : bench_(std::move(bench)) {}

  void clear() override {
    change([](LcdModel& lcd) { lcd.clear(); });
  }
  void setCursor(int row, int column) override {
    LcdModel& lcd = *bench_->state().lcd;
    const int rowBefore = lcd.cursorRow();
    const int columnBefore = lcd.cursorColumn();
    lcd.setCursor(row, column);
    if (lcd.cursorRow() != rowBefore || lcd.cursorColumn() != columnBefore) bench_->publish();
  }
  void write(std::string_view text) override {
    change([&](LcdModel& lcd) { lcd.write(text); });
  }
  void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    Rgb& color = bench_->state().color;
    if (color.red == red && color.green == green && color.blue == blue) return;
    color = Rgb{red, green, blue};
    bench_->publish();
  }
  void autoscrollOn() override {
    change([](LcdModel& lcd) { lcd.setAutoscroll(true); });
  }
  void autoscrollOff() override {
    change([](LcdModel& lcd) { lcd.setAutoscroll(false); });
  }

 private:
  template <typename Change>
  void change(Change&& apply) {
    apply(*bench_->state().lcd);
    bench_->publish();
  }

  BenchPointer bench_;
};

class SimulatedDigitalOutput : public DigitalOutput {
 public:
  explicit SimulatedDigitalOutput(BenchPointer bench) : bench_(std::move(bench)) {}

  bool setDirectionOut() override {
    if (bench_->control().gpioDirectionFails) {
      return false;
    }
    bench_->state().gpio->output = true;
    bench_->publish();
    return true;
  }
  void write(bool high) override {
    if (bench_->state().gpio->high == high) return;
    bench_->state().gpio->high = high;
    bench_->publish();
  }

 private:
  BenchPointer bench_;
};

class SimulatedLed : public Led {
 public:
  explicit SimulatedLed(BenchPointer bench) : bench_(std::move(bench)) {}

  void on() override {
    SimulatedState& state = bench_->state();
    if (state.led == true) return;
    ++state.ledSwitchedOn;
    state.led = true;
    bench_->publish();
  }
  void off() override {
    if (bench_->state().led == false) return;
    bench_->state().led = false;
    bench_->publish();
  }

 private:
  BenchPointer bench_;
};

class SimulatedButton : public Button {
 public:
  explicit SimulatedButton(BenchPointer bench) : bench_(std::move(bench)) {}

  bool pressed() override {
    return scriptedValue(bench_->control().buttonPresses, bench_->currentReading()).value_or(false);
  }

 private:
  BenchPointer bench_;
};

class SimulatedTemperatureSensor : public TemperatureSensor {
 public:
  explicit SimulatedTemperatureSensor(BenchPointer bench) : bench_(std::move(bench)) {}

  int value() override {
    const Control& control = bench_->control();
    const long long reading = bench_->takeReading();
    const int temperature = scriptedValue(control.temperatures, reading).value_or(waveTemperature(reading));
    bench_->publish();
    return temperature;
  }

 private:
  BenchPointer bench_;
};

class SimulatedBoard : public Board {
 public:
  explicit SimulatedBoard(const SimulatedPaths& paths) : bench_(std::make_shared<Bench>(paths)), paths_(paths) {}

  std::string description() override {
    return "simulated (state " + paths_.state + ", control " + paths_.control + ")";
  }

  int platformType() override {
    // The simulator passes for the first supported type unless the control file says otherwise.
    return bench_->control().platformType.value_or(0);
  }

  std::unique_ptr<Display> openDisplay(int bus, int lcdAddress, int rgbAddress) override {
    return open<SimulatedDisplay>({"lcd", {{"bus", bus}, {"address", lcdAddress}, {"rgb_address", rgbAddress}}},
                                  [](SimulatedState& state) { state.lcd.emplace(); });
  }
  std::unique_ptr<DigitalOutput> openDigitalOutput(int pin) override {
    return open<SimulatedDigitalOutput>({"gpio", {{"pin", pin}}},
                                        [pin](SimulatedState& state) { state.gpio = GpioPin{pin}; });
  }
  std::unique_ptr<Led> openLed(int pin) override {
    return open<SimulatedLed>({"led", {{"pin", pin}}}, [](SimulatedState& state) { state.led = false; });
  }
  std::unique_ptr<Button> openButton(int pin) override {
    return open<SimulatedButton>({"button", {{"pin", pin}}}, [](SimulatedState&) {});
  }
  std::unique_ptr<TemperatureSensor> openTemperatureSensor(int analogPin, float scale) override {
    return open<SimulatedTemperatureSensor>({"temperature", {{"pin", analogPin}, {"scale", scale}}},
                                            [](SimulatedState&) {});
  }

 private:
  // Opens a device unless the control file makes it fail; `prepare` sets up what the device shows.
  template <typename Device, typename Prepare>
  std::unique_ptr<Device> open(OpenedDevice device, Prepare&& prepare) {
    if (!bench_->mayOpen(device.name)) {
      return nullptr;
    }
    prepare(bench_->state());
    bench_->opened(std::move(device));
    return std::make_unique<Device>(bench_);
  }

  BenchPointer bench_;
  SimulatedPaths paths_;
};

}  // namespace

SimulatedPaths pathsFromEnvironment() {
  return {environmentOr("TELORA_BOARD_STATE", "board-state.json"),
          environmentOr("TELORA_BOARD_CONTROL", "board-control.json")};
}

std::unique_ptr<Board> makeSimulatedBoard(const SimulatedPaths& paths) {
  return std::make_unique<SimulatedBoard>(paths);
}

int waveTemperature(long long reading) {
  const double pi = std::acos(-1.0);
  const double phase = 2.0 * pi * static_cast<double>(reading) / WAVE_PERIOD_READINGS;
  return static_cast<int>(std::lround(WAVE_CENTRE + WAVE_AMPLITUDE * std::sin(phase)));
}

}  // namespace board::sim

// The programs' own lines go through the simulator's terminal whatever the backend: only the simulated
// board draws there, and with no drawing a line is written as it is.
void board::printLine(std::string_view line) {
  std::fflush(stdout);  // anything the program wrote through stdio goes first
  sim::Terminal::instance().writeLine(STDOUT_FILENO, line);
}

void board::printErrorLine(std::string_view line) { sim::Terminal::instance().writeLine(STDERR_FILENO, line); }

namespace {

void reportWithProgramName(std::string_view line) {
  board::printErrorLine(std::string(program_invocation_short_name) + ": " + std::string(line));
}

std::atomic<board::ProblemReporter> problemReporter{reportWithProgramName};

}  // namespace

void board::setProblemReporter(ProblemReporter reporter) {
  problemReporter = reporter != nullptr ? reporter : reportWithProgramName;
}

void board::reportProblem(std::string_view line) { problemReporter.load()(line); }
