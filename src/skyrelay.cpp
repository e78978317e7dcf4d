// skyrelay: the gateway program that runs on the board. It shows its progress on the LCD, connects to the
// local MQTT broker, connects the board to the cloud (log-in, device creation and activation, with
// retries), registers the temperature sensor and then, once a second, reads the temperature, publishes
// it on MQTT, sends it to the cloud, shows the outcome and sets the LED that MQTT messages switch.
//
// It needs no arguments (--help and --version answer and end). Its credentials come from a settings file
// readable by its owner only ($SKYRELAY_SETTINGS, else ./skyrelay.json); SKYRELAY_PASSES and
// SKYRELAY_WAIT_SCALE shorten runs for tests and benchmarks (see skyrelay(8)). Each way it ends has an exit
// status of its own (exit_status.h).
#include <mosquitto.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backlog.h"
#include "board/board.h"
#include "clock.h"
#include "cloud.h"
#include "exit_status.h"
#include "gateway_metrics.h"
#include "log.h"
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
#include "test_util.h"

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
// How long a pass waits for its reading's outcome before it shows "Cloud Error" (scaled like every wait).
constexpr std::chrono::duration<double> OUTCOME_GRACE = std::chrono::milliseconds(250);

using namespace skyrelay::exit_status;

// The LED state: written by the MQTT callback on libmosquitto's network thread, read by the main loop.
std::atomic<bool> stato_led{false};
// The LED's topic, after the settings' topic prefix: set before the first connection, never changed after.
std::string led_topic = skyrelay::LED_TOPIC;

// The broker's messages, on libmosquitto's network thread: the payload is printed, and "ON" or "OFF" on
// the LED topic switches the LED state that the main loop applies.
void accensione_led(mosquitto*, void*, const mosquitto_message* message) {
  if (message->payload != nullptr && message->payloadlen > 0) {
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    // The payload is anybody's bytes: escaped, it stays on its line and cannot drive the terminal. The line
    // is the one copy of it the program makes, however large it is.
    board::printLine(skyrelay::escapeControlBytes(payload, " "));
    if (message->topic != nullptr && message->topic == led_topic) {
      if (payload == "ON") {
        stato_led = true;
      } else if (payload == "OFF") {
        stato_led = false;
      }
    }
  }
  std::fflush(stdout);
}

// What one pass did, kept in one place for whatever reports on the passes.
struct PassOutcome {
  int reading = 0;
  std::int64_t taken_ms = 0;
  Delivery delivery = Delivery::Pending;  // what row 1 showed
  skyrelay::Backlog::Counts counts;       // without the queue only `accepted` counts, and only in this one
};

class Gateway {
 public:
  Gateway(board::Board& board, Settings settings, Pace pace)
      : board_(board),
        settings_(std::move(settings)),
        pace_(pace),
        mqtt_(std::make_unique<skyrelay::MqttLink>(settings_, accensione_led)) {}

  int run() {
    if (const char* trouble = openDevices()) {
      std::fprintf(stderr, "%s\n", trouble);
      return EXIT_NO_DEVICE;
    }
    skyrelay::log::info(std::string("skyrelay ") + telora::VERSION_SHORT + " starting: settings " +
                        skyrelay::settingsPath() + ", broker " +
                        skyrelay::hostAndPort(settings_.mqttHost, settings_.mqttPort) +
                        (settings_.mqttCafile.empty() ? "" : " (TLS)") + ", device " + settings_.deviceId + ", board " +
                        board_.description());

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

    telora::telora_init();
    skyrelay::observeRequests(metrics_);
    skyrelay::log::info("cloud service " + skyrelay::Cloud::host());
    if (settings_.queue) {
      // Beside the library's stores, which say where this board keeps its state.
      backlog_ =
          std::make_unique<skyrelay::Backlog>(telora::configurations.store_path.value_or("./"), settings_.queueLimit,
                                              skyrelay::log::queueNews, skyrelay::log::queueTrouble);
      backlog_->syncEvery(skyrelay::syncPeriod(settings_));
    }
    // The newest time stamped before, kept beside the stores, and never earlier than the build.
    clockFile_ = telora::configurations.store_path.value_or("./") + skyrelay::CLOCK_FILE_NAME;
    clock_ = std::make_unique<skyrelay::TrustedClock>(
        std::max(skyrelay::readNewestTime(clockFile_), skyrelay::buildTimeMs()), settings_.clockSynchronized,
        [](std::string_view line) { skyrelay::log::info(line); },
        [](std::string_view line) { skyrelay::log::warning(line); });
    passLog_ = std::make_unique<skyrelay::PassLog>(pace_, backlog_.get());
    const int status = connectAndRun();
    if (clock_->newestMs() > skyrelay::buildTimeMs()) {
      skyrelay::writeNewestTime(clockFile_, clock_->newestMs());
    }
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

  // What the latest pass did.
  const PassOutcome& lastPass() const { return last_pass_; }

 private:
  // The LCD, the LED and the temperature sensor; what failed, or null.
  const char* openDevices() {
    display_ = board::openOrNull(
        [&] { return board_.openDisplay(board::LCD_I2C_BUS, board::LCD_ADDRESS, board::LCD_RGB_ADDRESS); });
    if (!display_) {
      return "Can't create the LCD object, exiting";
    }
    screens_ = std::make_unique<skyrelay::Screens>(*display_);
    cloud_ = std::make_unique<skyrelay::Cloud>(settings_, *screens_, pace_);
    led_ = board::openOrNull([&] { return board_.openDigitalOutput(board::GATEWAY_LED_GPIO_PIN); });
    if (!led_) {
      return "Can't create mraa::Gpio object, exiting";
    }
    if (!led_->setDirectionOut()) {
      return "Can't set digital pin as output, exiting";
    }
    led_->write(false);
    sensor_ = board::openOrNull(
        [&] { return board_.openTemperatureSensor(board::TEMPERATURE_ANALOG_PIN, board::TEMPERATURE_SCALE); });
    if (!sensor_) {
      return "Can't create the temperature sensor object, exiting";
    }
    return nullptr;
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
    lastClockSave_ = std::chrono::steady_clock::now();
    for (long pass = 0; (!pace_.passes || pass < *pace_.passes) && !stopping(); ++pass) {
      if (skyrelay::reloadRequested()) {
        skyrelay::reloadSettings({settings_, backlog_.get(), *clock_, mqtt_, accensione_led});
      }
      runPass();
    }
    return EXIT_DONE;
  }

  void runPass() {
    screens_->clear();
    std::string why;
    const std::optional<int> temperature = sensor_->reading(why);
    if (!temperature) {
      // Nothing to publish, send or keep: the pass shows it, keeps the LED as MQTT asks, and waits its second.
      screens_->noTemperature();
      led_->write(stato_led);
      const std::string notice = "WATCHDOG=1\nSTATUS=" + passLog_->withoutTemperature(why);
      sd_notify(0, notice.c_str());
      passLog_->summarizeEvery10Minutes();
      wait(std::chrono::seconds(1));
      return;
    }
    const int reading = *temperature;
    const skyrelay::ClockReading clock = skyrelay::lookAtTheClock(clock_->waitsForSync());
    const std::string text = std::to_string(reading);
    passLog_->taken();
    metrics_.taken();
    // A reading taken while the clock is plainly wrong is held, with the time since it was taken, until the
    // clock is right; then it goes, stamped, before this pass's own.
    const std::vector<skyrelay::StampedReading> ready = clock_->take(SENSOR_NAME, text, clock);
    const bool held = ready.empty();
    const std::int64_t taken_ms = held ? clock.wall_ms : ready.back().time_ms;
    // The reading is on disk first, before it is published or shown, so whatever happens next it is not
    // lost; the sender may send it from then on.
    const auto end_of_wait = std::chrono::steady_clock::now() + pace_.scaled(std::chrono::seconds(1));
    const std::int64_t ticket = backlog_ && !held ? backlog_->pushAll(queued(ready)) : 0;
    mqtt_->publish(skyrelay::readingsTopic(settings_), text);
    screens_->reading(text);
    PassOutcome outcome;
    outcome.reading = reading;
    outcome.taken_ms = taken_ms;
    std::string reasons;
    std::optional<Delivery> shown;
    if (held) {
      // Not sent yet: row 1 says so as for any reading the cloud has not accepted.
      outcome.delivery = Delivery::Pending;
    } else if (backlog_) {
      // The pass waits for its reading's outcome no longer than its own wait, so a slow or hung cloud never
      // holds up the sensor, the screen or the LED. An outcome that has not come soon shows as "Cloud Error",
      // with the LED set, and the row changes if the outcome still comes before the wait ends.
      outcome.delivery = backlog_->waitFor(
          ticket, std::min(end_of_wait, std::chrono::steady_clock::now() + pace_.scaled(OUTCOME_GRACE)), stopping);
      if (outcome.delivery == Delivery::Pending) {
        showDelivery(outcome.delivery);
        shown = outcome.delivery;
        outcome.delivery = backlog_->waitFor(ticket, end_of_wait, stopping);
      }
      if (outcome.delivery != Delivery::Accepted) {
        backlog_->notAccepted(ticket);
      }
      reasons = outcome.delivery == Delivery::Pending ? "no answer yet, the reading goes later" : cloud_->lastFailure();
    } else {
      // Without the queue the pass sends the reading itself, stamped with the second it is sent; readings
      // held while the clock was wrong go before it with their own times, once.
      std::vector<skyrelay::QueuedReading> earlier = queued(ready);
      earlier.pop_back();
      for (std::size_t first = 0; first < earlier.size(); first += skyrelay::DRAIN_BATCH_SIZE) {
        const auto end =
            earlier.begin() + static_cast<std::ptrdiff_t>(std::min(earlier.size(), first + skyrelay::DRAIN_BATCH_SIZE));
        skyrelay::submitReadings({earlier.begin() + static_cast<std::ptrdiff_t>(first), end});
      }
      outcome.delivery = cloud_->sendNow(SENSOR_NAME, text, reasons);
      if (outcome.delivery == Delivery::Accepted) {
        newestAcceptedWithoutQueue_ms_ = clock.wall_ms;
      }
    }
    if (outcome.delivery != Delivery::Accepted && !held && backlog_) {
      metrics_.queued();
    }
    const std::string said = held ? "reading " + text + " held until the clock is right"
                             : outcome.delivery == Delivery::Accepted ? passLog_->accepted(text)
                             : outcome.delivery == Delivery::NotActivated
                                 ? passLog_->refused(text, "the device is not activated")
                                 : passLog_->refused(text, reasons);
    // "Cloud Error" stays as it is, whether the answer is still to come or was a refusal.
    const auto cloudError = [](Delivery delivery) {
      return delivery == Delivery::Pending || delivery == Delivery::Refused;
    };
    if (!shown || !(cloudError(*shown) && cloudError(outcome.delivery))) {
      showDelivery(outcome.delivery);
    }
    outcome.counts =
        backlog_ ? backlog_->counts() : skyrelay::Backlog::Counts{0, passLog_->acceptedInAll(), 0, std::nullopt};
    last_pass_ = outcome;
    const std::string notice = "WATCHDOG=1\nSTATUS=" + said + ", " + std::to_string(outcome.counts.waiting) + " queued";
    sd_notify(0, notice.c_str());
    passLog_->summarizeEvery10Minutes();
    writeMetrics(outcome.counts, clock.wall_ms);
    saveTheClockEvery10Minutes();
    if (backlog_) {
      sleepUnlessStopped(end_of_wait - std::chrono::steady_clock::now());
    } else {
      wait(std::chrono::seconds(1));
    }
  }

  static std::vector<skyrelay::QueuedReading> queued(const std::vector<skyrelay::StampedReading>& readings) {
    std::vector<skyrelay::QueuedReading> out;
    out.reserve(readings.size());
    for (const skyrelay::StampedReading& reading : readings) {
      out.push_back({0, reading.component, reading.value, reading.time_ms});
    }
    return out;
  }

  // The figures, once a pass, when a metrics file is asked for.
  void writeMetrics(const skyrelay::Backlog::Counts& counts, std::int64_t wall_ms) {
    if (settings_.metricsFile.empty()) {
      return;
    }
    skyrelay::GatewayMetrics::Now now;
    now.wall_ms = wall_ms;
    now.accepted = counts.accepted;
    now.dropped = counts.dropped;
    now.waiting = counts.waiting;
    now.oldestWaiting_ms = backlog_ ? backlog_->oldestWaitingMs() : std::nullopt;
    now.newestAccepted_ms = backlog_ ? counts.newest_accepted_ms : newestAcceptedWithoutQueue_ms_;
    now.held = clock_->held();
    now.brokerConnected = mqtt_->connected();
    now.clockWrong = clock_->wrong();
    metrics_.writeTo(settings_.metricsFile, now);
  }

  // The newest time stamped, kept for the next run (after a power cut the clock may start behind it): every
  // 10 minutes of the pace, so that it costs the disk nearly nothing, and at the end.
  void saveTheClockEvery10Minutes() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastClockSave_ < pace_.scaled(std::chrono::minutes(10)) ||
        clock_->newestMs() <= skyrelay::buildTimeMs()) {
      return;
    }
    skyrelay::writeNewestTime(clockFile_, clock_->newestMs());
    lastClockSave_ = now;
  }

  // Row 1 and the colour say what became of the reading; the LED takes the state MQTT asked for, which the
  // broker is told.
  void showDelivery(Delivery delivery) {
    screens_->delivery(delivery);
    const bool on = stato_led;
    led_->write(on);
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
  std::unique_ptr<board::Display> display_;
  std::unique_ptr<skyrelay::Screens> screens_;
  std::unique_ptr<skyrelay::Cloud> cloud_;
  std::unique_ptr<board::DigitalOutput> led_;
  std::unique_ptr<board::TemperatureSensor> sensor_;
  std::unique_ptr<skyrelay::MqttLink> mqtt_;    // replaced by a reload
  std::unique_ptr<skyrelay::Backlog> backlog_;  // null when readings are not kept
  std::unique_ptr<skyrelay::PassLog> passLog_;
  std::unique_ptr<skyrelay::Sender> sender_;  // with the backlog, once start-up is over
  bool sender_abandoned_ = false;
  PassOutcome last_pass_;
  std::unique_ptr<skyrelay::TrustedClock> clock_;
  std::string clockFile_;
  std::chrono::steady_clock::time_point lastClockSave_;
  skyrelay::GatewayMetrics metrics_;
  std::optional<std::int64_t> newestAcceptedWithoutQueue_ms_;
};

}  // namespace

int main(int argc, char** argv) {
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
  led_topic = skyrelay::ledTopic(*settings);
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
