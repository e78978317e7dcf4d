// skyrelay: the gateway program that runs on the board. It shows its progress on the LCD, connects to the
// local MQTT broker, connects the board to the cloud (log-in, device creation and activation, with
// retries), registers the temperature sensor and then, once a second, reads the temperature, publishes
// it on MQTT, sends it to the cloud, shows the outcome and sets the LED that MQTT messages switch.
//
// It needs no arguments (--help and --version answer and end). Its credentials come from a settings file
// readable by its owner only ($SKYRELAY_SETTINGS, else ./skyrelay.json); SKYRELAY_PASSES and
// SKYRELAY_WAIT_SCALE shorten runs for tests and benchmarks (see skyrelay(8)). Each way it ends has an exit
// status of its own (exit_status.h).
#include <malloc.h>
#include <mosquitto.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog.h"
#include "board/board.h"
#include "clock_keeper.h"
#include "cloud.h"
#include "delivery.h"
#include "devices.h"
#include "exit_status.h"
#include "gateway_metrics.h"
#include "led_requests.h"
#include "log.h"
#include "metrics_file.h"
#include "mqtt_link.h"
#include "pace.h"
#include "pass_log.h"
#include "presence.h"
#include "reload.h"
#include "screens.h"
#include "sender.h"
#include "settings.h"
#include "start_checks.h"
#include "stop_signals.h"
#include "telora.h"

namespace {

using skyrelay::Delivery;
using skyrelay::Pace;
using skyrelay::Settings;
using skyrelay::sleepUnlessStopped;
using skyrelay::stopping;

// The temperature sensor's component name, also the readings' MQTT topic.
constexpr const char* SENSOR_NAME = skyrelay::SENSOR_TOPIC;

// How long the end of the program waits for a cloud call in flight; what it carries is in the queue.
constexpr auto SENDER_PATIENCE = std::chrono::seconds(5);

using namespace skyrelay::exit_status;

class Gateway {
 public:
  Gateway(board::Board& board, Settings settings, Pace pace)
      : board_(board),
        settings_(std::move(settings)),
        pace_(pace),
        mqtt_(std::make_unique<skyrelay::MqttLink>(settings_, skyrelay::accensione_led)) {}

  int run() {
    if (const char* trouble = skyrelay::openDevices(board_, devices_)) {
      std::fprintf(stderr, "%s\n", trouble);
      return EXIT_NO_DEVICE;
    }
    screens_ = std::make_unique<skyrelay::Screens>(*devices_.display);
    cloud_ = std::make_unique<skyrelay::Cloud>(settings_, *screens_, pace_);
    skyrelay::log::info(std::string("skyrelay ") + telora::VERSION_SHORT + " starting: settings " +
                        skyrelay::settingsPath() + ", broker " +
                        skyrelay::hostAndPort(settings_.mqttHost, settings_.mqttPort) +
                        (settings_.mqttCafile.empty() ? "" : " (TLS)") + ", device " + settings_.deviceId + ", board " +
                        board_.description());

    if (const auto status = connectTheBroker()) {
      return *status;
    }
    startTheLibrary();
    const int status = connectAndRun();
    clock_->saveAtEnd();
    // The service manager shows the unit as stopping while the sender and the broker link end.
    sd_notify(0, "STOPPING=1");
    if (!stopSending()) {
      return status;
    }
    telora::telora_cleanup();
    return status;
  }

  // True when the sender was still in a call to the cloud when the program ended: the process must then end
  // at once, without releasing anything the sender may still use. Every reading is in the queue by then.
  bool senderAbandoned() const { return sender_abandoned_; }

 private:
  // The broker link, shown on the LCD; the exit status when the broker cannot be had.
  std::optional<int> connectTheBroker() {
    const skyrelay::MqttLink::Answer broker = mqtt_->connect();
    screens_->clear();
    if (broker != skyrelay::MqttLink::Answer::Accepted) {
      screens_->brokerDown();
      wait(std::chrono::seconds(10));
      return broker == skyrelay::MqttLink::Answer::Refused       ? EXIT_BROKER_REFUSED
             : broker == skyrelay::MqttLink::Answer::NotVerified ? EXIT_BROKER_NOT_VERIFIED
                                                                 : EXIT_BROKER_UNREACHABLE;
    }
    screens_->brokerUp();
    wait(std::chrono::seconds(1));
    mqtt_->startLoop();
    return std::nullopt;
  }

  // The library, and what the passes keep and report beside it.
  void startTheLibrary() {
    telora::telora_init();
    skyrelay::observeRequests(metrics_);
    skyrelay::log::info("cloud service " + skyrelay::Cloud::host());
    // The queue and the clock's file are beside the library's stores, which say where this board keeps its
    // state.
    const std::string stores = telora::configurations.store_path.value_or("./");
    if (settings_.queue) {
      backlog_ = std::make_unique<skyrelay::Backlog>(stores, settings_.queueLimit, skyrelay::log::queueNews,
                                                     skyrelay::log::queueTrouble);
      backlog_->syncEvery(skyrelay::syncPeriod(settings_));
    }
    clock_ = std::make_unique<skyrelay::ClockKeeper>(stores, settings_.clockSynchronized, pace_);
    passLog_ = std::make_unique<skyrelay::PassLog>(pace_, backlog_.get());
    deliveries_ = std::make_unique<skyrelay::Deliveries>(backlog_.get(), *cloud_, metrics_, pace_,
                                                         [this](Delivery delivery) { showDelivery(delivery); });
    metricsFile_ = std::make_unique<skyrelay::MetricsFile>(metrics_, settings_, backlog_.get(), clock_->clock(), mqtt_);
  }

  int connectAndRun() {
    if (!cloud_->connect()) {
      return stopping() ? EXIT_DONE : EXIT_CLOUD_GAVE_UP;
    }
    if (stopping()) {
      return EXIT_DONE;
    }
    screens_->clear();
    screens_->connected();
    wait(std::chrono::seconds(1));

    if (stopping()) {
      return EXIT_DONE;
    }
    if (!cloud_->registerSensor()) {
      return stopping() ? EXIT_DONE : EXIT_SENSOR_NOT_REGISTERED;
    }
    wait(std::chrono::seconds(1));
    if (backlog_) {
      // Start-up is over: from here on every cloud call is the sender's.
      sender_ = std::make_unique<skyrelay::Sender>(*backlog_, cloud_->senderCalls());
    }

    sd_notify(0, "READY=1");
    passLog_->begin();
    clock_->begin();
    for (long pass = 0; (!pace_.passes || pass < *pace_.passes) && !stopping(); ++pass) {
      if (skyrelay::reloadRequested()) {
        skyrelay::reloadSettings({settings_, backlog_.get(), clock_->clock(), mqtt_, skyrelay::accensione_led});
      }
      runPass();
    }
    return EXIT_DONE;
  }

  // One pass, once a second: the reading taken, kept, published, shown and delivered, and the pass's status.
  void runPass() {
    screens_->clear();
    std::string why;
    const std::optional<int> temperature = devices_.sensor->reading(why);
    if (!temperature) {
      runPassWithoutTemperature(why);
      return;
    }
    const skyrelay::ClockReading clock = skyrelay::lookAtTheClock(clock_->clock().waitsForSync());
    const std::string text = std::to_string(*temperature);
    passLog_->taken();
    metrics_.taken();
    // A reading taken while the clock is plainly wrong is held, with the time since it was taken, until the
    // clock is right; then it goes, stamped, before this pass's own.
    const std::vector<skyrelay::StampedReading> ready = clock_->clock().take(SENSOR_NAME, text, clock);
    const auto end_of_wait = std::chrono::steady_clock::now() + pace_.scaled(std::chrono::seconds(1));
    const std::int64_t ticket = deliveries_->keep(ready);
    mqtt_->publish(skyrelay::readingsTopic(settings_), text);
    screens_->reading(text);
    const skyrelay::Deliveries::Outcome outcome = deliveries_->deliver(ready, ticket, end_of_wait, clock.wall_ms);
    const char* const said = passLog_->delivered(text, ready.empty(), outcome.delivery, outcome.reasons);
    if (outcome.toShow()) {
      showDelivery(outcome.delivery);
    }
    const skyrelay::Backlog::Counts counts = deliveries_->counts(passLog_->acceptedInAll());
    passDone([&] { return "reading " + text + said + ", " + std::to_string(counts.waiting) + " queued"; });
    metricsFile_->write(counts, clock.wall_ms);
    clock_->saveEvery10Minutes();
    if (backlog_) {
      sleepUnlessStopped(end_of_wait - std::chrono::steady_clock::now());
    } else {
      wait(std::chrono::seconds(1));
    }
  }

  // Nothing to publish, send or keep: the pass shows it, keeps the LED as MQTT asks, and waits its second.
  void runPassWithoutTemperature(const std::string& why) {
    screens_->noTemperature();
    devices_.led->write(skyrelay::stato_led);
    const std::string said = passLog_->withoutTemperature(why);
    passDone([&] { return said; });
    wait(std::chrono::seconds(1));
  }

  // The service manager's watchdog is fed and its status (made by `status`) says what the pass did; every
  // 10 minutes the log sums up the passes.
  template <typename Status>
  void passDone(const Status& status) {
    // Run by hand there is no service manager to tell ($NOTIFY_SOCKET, which nothing here changes, is not
    // set), and the notice is not made at every pass only to go nowhere.
    static const bool listened = std::getenv("NOTIFY_SOCKET") != nullptr;
    if (listened) {
      const std::string notice = "WATCHDOG=1\nSTATUS=" + status();
      sd_notify(0, notice.c_str());
    }
    passLog_->summarizeEvery10Minutes();
  }

  // Row 1 and the colour say what became of the reading; the LED takes the state MQTT asked for, which the
  // broker is told.
  void showDelivery(Delivery delivery) {
    screens_->delivery(delivery);
    const bool on = skyrelay::stato_led;
    devices_.led->write(on);
    mqtt_->publishLedState(on);
  }

  // Ends the sender after the call it is in; false when it did not return in time (see senderAbandoned).
  bool stopSending() {
    if (sender_ && !sender_->stop(SENDER_PATIENCE)) {
      // Still in the library: neither it nor the backlog it feeds on may go away under it.
      static_cast<void>(sender_.release());
      static_cast<void>(backlog_.release());
      sender_abandoned_ = true;
      return false;
    }
    sender_.reset();
    return true;
  }

  void wait(std::chrono::duration<double> duration) const { sleepUnlessStopped(pace_.scaled(duration)); }

  board::Board& board_;
  Settings settings_;
  Pace pace_;
  skyrelay::Devices devices_;
  std::unique_ptr<skyrelay::Screens> screens_;
  std::unique_ptr<skyrelay::Cloud> cloud_;
  std::unique_ptr<skyrelay::MqttLink> mqtt_;    // replaced by a reload
  std::unique_ptr<skyrelay::Backlog> backlog_;  // null when readings are not kept
  std::unique_ptr<skyrelay::PassLog> passLog_;
  std::unique_ptr<skyrelay::Sender> sender_;  // with the backlog, once start-up is over
  bool sender_abandoned_ = false;
  std::unique_ptr<skyrelay::ClockKeeper> clock_;
  skyrelay::GatewayMetrics metrics_;
  std::unique_ptr<skyrelay::Deliveries> deliveries_;
  std::unique_ptr<skyrelay::MetricsFile> metricsFile_;
};

}  // namespace

int main(int argc, char** argv) {
  // The pass, the sender and the MQTT link's network thread share the one heap of the process instead of
  // each taking an arena of its own: they allocate little and seldom at the same moment, a thread's arena
  // costs the sender's every request more work in the allocator, and a board's memory is small.
  ::mallopt(M_ARENA_MAX, 1);
  if (const auto answered = skyrelay::answerArguments(argc, argv)) {
    return *answered;
  }
  skyrelay::log::configure(board::printErrorLine);
  // A device's trouble is an error of the gateway's log, with its prefix.
  board::setProblemReporter([](std::string_view line) { skyrelay::log::error(line); });
  skyrelay::log::takeLibraryMessages();
  std::optional<Settings> settings = skyrelay::loadSettings();
  if (!settings) {
    return EXIT_BAD_SETTINGS;
  }
  if (const auto status = skyrelay::startProblemStatus()) {
    return *status;
  }
  const Pace pace = skyrelay::paceFromEnvironment();
  skyrelay::catchStopSignals();
  skyrelay::catchReloadSignal();
  skyrelay::setLedTopic(skyrelay::ledTopic(*settings));
  mosquitto_lib_init();
  int status = 0;
  {
    const auto board = board::makeBoard(settings->board);
    Gateway gateway(*board, std::move(*settings), pace);
    status = gateway.run();
    if (gateway.senderAbandoned()) {
      skyrelay::endNow(status);
    }
  }
  mosquitto_lib_cleanup();
  // Now that the pass is finished.
  skyrelay::endBySignal();
  return status;
}
