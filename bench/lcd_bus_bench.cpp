// The bytes a steady pass of the gateway puts on the I2C bus to the LCD module, measured in one run on the
// emulated module (every byte the bus carries counted, address bytes included):
//   - the linux backend's display, which keeps a copy of the controller's memory and sends only what changed;
//   - a plain driver of the kind most examples use as the baseline: a transfer for each cursor move, for each
//     character and for each of the three colour registers, at every call;
//   - against what the screen itself needs: the two 16-character rows and the three colour bytes.
// A steady pass is the gateway's own screens for an accepted reading that did not change.
//
//   lcd_bus_bench [PASSES]        default 200
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "board/board.h"
#include "kernel/lcd_driver.h"
#include "kernel/linux_board.h"
#include "lcd_module_model.h"
#include "screens.h"

namespace {

class ModelBus : public board::kernel::I2cBus {
 public:
  explicit ModelBus(emulated::LcdModuleModel& model) : model_(model) {}
  int write(int address, const std::uint8_t* bytes, std::size_t count) override {
    return model_.write(address, bytes, count);
  }
  const std::string& name() const override { return name_; }

 private:
  emulated::LcdModuleModel& model_;
  std::string name_ = "emulated bus";
};

// One transfer per command, per character and per colour register, whatever the screen shows already.
class PlainDisplay : public board::Display {
 public:
  explicit PlainDisplay(emulated::LcdModuleModel& model) : model_(model) {
    command(0x28);
    command(0x0C);
    clear();
    command(0x06);
    registerWrite(0x00, 0x00);
    registerWrite(0x08, 0xAA);
  }
  void clear() override {
    command(0x01);
    pause();
  }
  void setCursor(int row, int column) override { command(static_cast<std::uint8_t>(0x80 | (row ? 0x40 : 0) | column)); }
  void write(std::string_view text) override {
    for (const char byte : text) {
      const std::uint8_t transfer[] = {0x40, board::kernel::romCharacter(static_cast<std::uint8_t>(byte))};
      model_.write(0x3E, transfer, sizeof transfer);
    }
  }
  void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    registerWrite(0x04, red);
    registerWrite(0x03, green);
    registerWrite(0x02, blue);
  }
  void autoscrollOn() override { command(0x07); }
  void autoscrollOff() override { command(0x06); }

 private:
  void command(std::uint8_t value) {
    const std::uint8_t transfer[] = {0x80, value};
    model_.write(0x3E, transfer, sizeof transfer);
  }
  void registerWrite(std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t transfer[] = {reg, value};
    model_.write(0x62, transfer, sizeof transfer);
  }
  static void pause() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1600);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  emulated::LcdModuleModel& model_;
};

struct Figures {
  double bytes = 0;
  double transfers = 0;
  std::size_t faults = 0;
};

// Steady passes after a first one: the counts per pass.
Figures steadyPasses(board::Display& display, emulated::LcdModuleModel& model, long passes) {
  skyrelay::Screens screens(display);
  const auto pass = [&] {
    screens.clear();
    screens.reading("22");
    screens.delivery(skyrelay::Delivery::Accepted);
  };
  pass();
  model.resetCounts();
  for (long index = 0; index < passes; ++index) pass();
  return {static_cast<double>(model.busBytes()) / passes, static_cast<double>(model.transfers()) / passes,
          model.faults().size()};
}

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
  if (passes < 1) {
    std::fprintf(stderr, "usage: lcd_bus_bench [PASSES]\n");
    return 2;
  }
  emulated::LcdModuleModel ours;
  std::string error;
  auto display = board::kernel::makeLinuxDisplay(std::make_unique<ModelBus>(ours), board::LcdSettings{}, error);
  if (!display) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Figures kept = steadyPasses(*display, ours, passes);
  emulated::LcdModuleModel plainModel;
  PlainDisplay plain(plainModel);
  const Figures baseline = steadyPasses(plain, plainModel, passes);
  const double need = 16 + 16 + 3;
  std::printf("steady pass (\"Temp: 22 \\xB0C\" / \"Send to Cloud\", green), %ld passes\n", passes);
  std::printf("  linux backend  %6.1f bytes in %4.1f transfers a pass  (%.2f of the screen's %g bytes)\n", kept.bytes,
              kept.transfers, kept.bytes / need, need);
  std::printf("  plain driver   %6.1f bytes in %4.1f transfers a pass  (%.2f of the screen's %g bytes)\n",
              baseline.bytes, baseline.transfers, baseline.bytes / need, need);
  std::printf("  ratio          %6.2f of the plain driver's bytes\n", kept.bytes / baseline.bytes);
  if (kept.faults != 0 || baseline.faults != 0) {
    std::printf("  faults noted by the module: %zu (linux), %zu (plain)\n", kept.faults, baseline.faults);
  }
  return 0;
}
