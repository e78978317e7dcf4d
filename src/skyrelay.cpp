// skyrelay: the gateway program that runs on the board. It shows its progress on the LCD, connects to the
// local MQTT broker, connects the board to the cloud (log-in, device creation and activation, with
// retries), registers the temperature sensor and then, once a second, reads the temperature, publishes
// it on MQTT, sends it to the cloud, shows the outcome and sets the LED that MQTT messages switch.
//
// It takes no arguments. Its credentials come from a settings file readable by its owner only
// ($SKYRELAY_SETTINGS, else ./skyrelay.json); SKYRELAY_PASSES and SKYRELAY_WAIT_SCALE shorten runs for
// tests and benchmarks (see the README).
#include <mosquitto.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backlog.h"
#include "board/board.h"
#include "data_api.h"
#include "device_management.h"
#include "log.h"
#include "manage_dash_iot.h"
#include "mqtt_link.h"
#include "pace.h"
#include "presence.h"
#include "sender.h"
#include "settings.h"
#include "stop_signals.h"
#include "telora.h"
#include "test_util.h"

namespace {

using skyrelay::Pace;
using skyrelay::Settings;
using skyrelay::sleepUnlessStopped;
using skyrelay::stopping;

// The temperature sensor: its component name (also its catalog entry's name and the readings' MQTT topic)
// and its catalog entry.
constexpr const char* SENSOR_NAME = skyrelay::SENSOR_TOPIC;
constexpr char SENSOR_VERSION[] = "1.0";
constexpr char SENSOR_CATALOG_ID[] = "temperatura.v1.0";
constexpr char SENSOR_TYPE[] = "sensor";
constexpr char SENSOR_DATA_TYPE[] = "Number";
constexpr char SENSOR_FORMAT[] = "float";
constexpr char SENSOR_UNIT[] = "Degrees Celsius";
constexpr char SENSOR_DISPLAY[] = "timeSeries";

constexpr int LAST_CLOUD_ATTEMPT = 31;
constexpr int HTTP_CREATED = 201;
// How long the end of the program waits for a cloud call in flight; what it carries is in the queue.
constexpr auto SENDER_PATIENCE = std::chrono::seconds(5);
// How long a pass waits for its reading's outcome before it shows "Cloud Error" (scaled like every wait).
constexpr std::chrono::duration<double> OUTCOME_GRACE = std::chrono::milliseconds(250);
// How often the log sums up the passes (divided, like every wait, by SKYRELAY_WAIT_SCALE).
constexpr std::chrono::duration<double> SUMMARY_EVERY = std::chrono::minutes(10);

constexpr int EXIT_BAD_SETTINGS = 2;
constexpr int EXIT_NO_DEVICE = 99;

// The LED state: written by the MQTT callback on libmosquitto's network thread, read by the main loop.
std::atomic<bool> stato_led{false};

// ---- MQTT -------------------------------------------------------------------------------------------

// The broker's messages, on libmosquitto's network thread: the payload is printed, and "ON" or "OFF" on
// the LED topic switches the LED state that the main loop applies.
void accensione_led(mosquitto*, void*, const mosquitto_message* message) {
  if (message->payload != nullptr && message->payloadlen > 0) {
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    // The payload is anybody's bytes: escaped, it stays on its line and cannot drive the terminal. The line
    // is the one copy of it the program makes, however large it is.
    board::printLine(skyrelay::escapeControlBytes(payload, " "));
    if (message->topic != nullptr && std::strcmp(message->topic, skyrelay::LED_TOPIC) == 0) {
      if (payload == "ON") {
        stato_led = true;
      } else if (payload == "OFF") {
        stato_led = false;
      }
    }
  }
  std::fflush(stdout);
}

// ---- the program ------------------------------------------------------------------------------------

struct Color {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};
constexpr Color RED{255, 0, 0};
constexpr Color GREEN{0, 255, 0};
constexpr Color WHITE{255, 255, 255};

// A line of the reading queue without the program's name it begins with, which the log writes itself.
std::string_view unnamed(std::string_view line) {
  constexpr std::string_view name = "skyrelay: ";
  if (line.substr(0, name.size()) == name) {
    line.remove_prefix(name.size());
  }
  return line;
}

// The reading queue's news, in the log.
void queueNews(std::string_view line) {
  if (line.find("dropped the") != std::string_view::npos) {
    skyrelay::log::warning(unnamed(line));
  } else {
    skyrelay::log::info(unnamed(line));
  }
}

// The disk refusing the reading queue, and taking it again, in the log.
void queueTrouble(std::string_view line) { skyrelay::log::warning(unnamed(line)); }

// What one pass did, kept in one place for whatever reports on the passes.
struct PassOutcome {
  int reading = 0;
  std::int64_t taken_ms = 0;
  skyrelay::Delivery delivery = skyrelay::Delivery::Pending;  // what row 1 showed
  skyrelay::Backlog::Counts counts;  // without the queue only `accepted` counts, and only in this one
};

// What the passes did since the last summary in the log.
struct Tally {
  long taken = 0;
  long accepted = 0;
  long kept = 0;
};

class Gateway {
 public:
  Gateway(board::Board& board, Settings settings, Pace pace)
      : board_(board), settings_(std::move(settings)), pace_(pace), mqtt_(settings_, accensione_led) {}

  int run() {
    display_ = board::openOrNull(
        [&] { return board_.openDisplay(board::LCD_I2C_BUS, board::LCD_ADDRESS, board::LCD_RGB_ADDRESS); });
    if (!display_) {
      return fail("Can't create the LCD object, exiting");
    }
    led_ = board::openOrNull([&] { return board_.openDigitalOutput(board::GATEWAY_LED_GPIO_PIN); });
    if (!led_) {
      return fail("Can't create mraa::Gpio object, exiting");
    }
    if (!led_->setDirectionOut()) {
      return fail("Can't set digital pin as output, exiting");
    }
    led_->write(false);
    sensor_ = board::openOrNull(
        [&] { return board_.openTemperatureSensor(board::TEMPERATURE_ANALOG_PIN, board::TEMPERATURE_SCALE); });
    if (!sensor_) {
      return fail("Can't create the temperature sensor object, exiting");
    }
    skyrelay::log::info(std::string("skyrelay ") + telora::VERSION_SHORT + " starting: settings " +
                        skyrelay::settingsPath() + ", broker " + settings_.mqttHost + ":" +
                        std::to_string(settings_.mqttPort) + (settings_.mqttCafile.empty() ? "" : " (TLS)") +
                        ", device " + settings_.deviceId);

    const bool brokerConnected = mqtt_.connect();
    display_->clear();
    if (!brokerConnected) {
      show("MQTTCLIENT", "ERROR!! EXIT", RED);
      wait(std::chrono::seconds(10));
      return 0;
    }
    show("MQTT CLIENT", "START!!", GREEN);
    wait(std::chrono::seconds(1));
    mqtt_.startLoop();

    telora::telora_init();
    if (telora::configurations.base_url) {
      skyrelay::log::info("cloud service " + cloudHost());
    } else {
      skyrelay::log::warning("the library's configuration names no cloud host");
    }
    if (settings_.queue) {
      // Beside the library's stores, which say where this board keeps its state.
      backlog_ = std::make_unique<skyrelay::Backlog>(telora::configurations.store_path.value_or("./"),
                                                     settings_.queueLimit, queueNews, queueTrouble);
    }
    const int status = connectAndRun();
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
  int connectAndRun() {
    if (!connectToCloud() || stopping()) {
      return 0;
    }
    display_->clear();
    show("Velcora", "Connesso!", GREEN);
    wait(std::chrono::seconds(1));

    if (stopping() || !registerSensor()) {
      return 0;
    }
    wait(std::chrono::seconds(1));
    if (backlog_) {
      // Start-up is over: from here on every cloud call is the sender's.
      sender_ = std::make_unique<skyrelay::Sender>(*backlog_, cloudCalls());
    }

    sd_notify(0, "READY=1");
    lastSummary_ = std::chrono::steady_clock::now();
    for (long pass = 0; (!pace_.passes || pass < *pace_.passes) && !stopping(); ++pass) {
      runPass();
    }
    return 0;
  }

  // The service's address as the library's configuration gives it.
  static std::string cloudHost() {
    return std::string(telora::configurations.isSecure ? telora::HTTPS_PROTOCOL : telora::HTTP_PROTOCOL) +
           telora::configurations.base_url.value_or("");
  }

  static std::string because(skyrelay::log::Gather& gather) {
    const std::string reasons = gather.take();
    return reasons.empty() ? "no reason given" : reasons;
  }

  bool connectToCloud() {
    for (int attempt = 1;; ++attempt) {
      display_->clear();
      display_->setCursor(0, 0);
      setColor(WHITE);
      display_->write("Tentativo");
      display_->setCursor(1, 0);
      display_->write("Connessione: " + std::to_string(attempt));
      sd_notify(0, ("STATUS=connecting to the cloud, attempt " + std::to_string(attempt) + " of " +
                    std::to_string(LAST_CLOUD_ATTEMPT))
                       .c_str());
      {
        skyrelay::log::Gather gather;
        if (skyrelay::ConnectionCloud(settings_.cloudUser, settings_.cloudPassword, settings_.deviceId,
                                      settings_.gatewayId, settings_.deviceName)) {
          skyrelay::log::info("connected to the cloud as " + settings_.cloudUser);
          return true;
        }
        skyrelay::log::warning("cloud attempt " + std::to_string(attempt) + " of " +
                               std::to_string(LAST_CLOUD_ATTEMPT) + " failed at " + cloudHost() + ": " +
                               because(gather));
      }
      if (attempt >= LAST_CLOUD_ATTEMPT) {
        display_->clear();
        display_->setCursor(0, 0);
        setColor(RED);
        display_->write("Errore");
        display_->setCursor(1, 0);
        display_->write("Connessione: Exit");
        skyrelay::log::error("giving up after " + std::to_string(LAST_CLOUD_ATTEMPT) + " attempts to reach the cloud");
        return false;
      }
      wait(std::chrono::seconds(5));
      if (stopping()) {
        return false;
      }
    }
  }

  bool registerSensor() {
    int error = 0;
    skyrelay::log::Gather gather;
    const bool registered =
        skyrelay::AddSensorComponent(SENSOR_NAME, SENSOR_VERSION, SENSOR_CATALOG_ID, SENSOR_TYPE, SENSOR_DATA_TYPE,
                                     SENSOR_FORMAT, SENSOR_UNIT, SENSOR_DISPLAY, error);
    display_->clear();
    if (registered) {
      show("Sens. Temp", "Attivo!", GREEN);
      wait(std::chrono::seconds(1));
      return true;
    }
    skyrelay::log::error(std::string("cannot register the sensor ") + SENSOR_NAME + " (" +
                         (error == 1 ? "catalog entry" : "device component") + "): " + because(gather) +
                         "; giving up");
    // The messages are longer than a row: the display scrolls them from the top left corner.
    display_->autoscrollOn();
    display_->write(error == 1 ? "Impossibile aggiungere il sensore al catalogo"
                               : "Impossibile associare il sensore alla board");
    setColor(RED);
    wait(std::chrono::seconds(10));
    return false;
  }

  void runPass() {
    display_->clear();
    const int reading = sensor_->value();
    const std::int64_t taken_ms = millisecondsNow();
    const std::string text = std::to_string(reading);
    ++tally_.taken;
    // The reading is on disk first, before it is published or shown, so whatever happens next it is not
    // lost; the sender may send it from then on.
    const auto end_of_wait = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(1));
    const std::int64_t ticket = backlog_ ? backlog_->push(SENSOR_NAME, text, taken_ms) : 0;
    mqtt_.publish(SENSOR_NAME, text);
    // 0xB0 is the display's degree sign.
    row(0, "Temp: " + text +
               " \xB0"
               "C");
    PassOutcome outcome;
    outcome.reading = reading;
    outcome.taken_ms = taken_ms;
    std::string reasons;
    std::optional<skyrelay::Delivery> shown;
    if (backlog_) {
      // The pass waits for its reading's outcome no longer than its own wait, so a slow or hung cloud never
      // holds up the sensor, the screen or the LED. An outcome that has not come soon shows as "Cloud Error",
      // with the LED set, and the row changes if the outcome still comes before the wait ends.
      outcome.delivery = backlog_->waitFor(
          ticket, std::min(end_of_wait, std::chrono::steady_clock::now() + scaled(OUTCOME_GRACE)), stopping);
      if (outcome.delivery == skyrelay::Delivery::Pending) {
        showDelivery(outcome.delivery);
        led_->write(stato_led);
        shown = outcome.delivery;
        outcome.delivery = backlog_->waitFor(ticket, end_of_wait, stopping);
      }
      if (outcome.delivery != skyrelay::Delivery::Accepted) {
        backlog_->notAccepted(ticket);
      }
      reasons = outcome.delivery == skyrelay::Delivery::Pending ? "no answer yet, the reading goes later"
                                                                : lastFailure();
    } else {
      // Without the queue the pass sends the reading itself, stamped with the second it is sent.
      skyrelay::log::Gather gather;
      if (!activated()) {
        outcome.delivery = skyrelay::Delivery::NotActivated;
      } else if (skyrelay::SendDataToCloud(SENSOR_NAME, reading)) {
        outcome.delivery = skyrelay::Delivery::Accepted;
      } else {
        outcome.delivery = skyrelay::Delivery::Refused;
        reasons = because(gather);
      }
    }
    const std::string said = outcome.delivery == skyrelay::Delivery::Accepted ? accepted(text)
                             : outcome.delivery == skyrelay::Delivery::NotActivated
                                 ? refused(text, "the device is not activated")
                                 : refused(text, reasons);
    // "Cloud Error" stays as it is, whether the answer is still to come or was a refusal.
    const auto cloudError = [](skyrelay::Delivery delivery) {
      return delivery == skyrelay::Delivery::Pending || delivery == skyrelay::Delivery::Refused;
    };
    if (!shown || !(cloudError(*shown) && cloudError(outcome.delivery))) {
      showDelivery(outcome.delivery);
      led_->write(stato_led);
    }
    outcome.counts = backlog_ ? backlog_->counts() : skyrelay::Backlog::Counts{0, acceptedInAll_, 0};
    last_pass_ = outcome;
    const std::string notice = "WATCHDOG=1\nSTATUS=" + said + ", " + std::to_string(outcome.counts.waiting) + " queued";
    sd_notify(0, notice.c_str());
    summarizeEvery10Minutes();
    if (backlog_) {
      sleepUnlessStopped(end_of_wait - std::chrono::steady_clock::now());
    } else {
      wait(std::chrono::seconds(1));
    }
  }

  void showDelivery(skyrelay::Delivery delivery) {
    switch (delivery) {
      case skyrelay::Delivery::Accepted:
        row(1, "Send to Cloud");
        setColor(GREEN);
        break;
      case skyrelay::Delivery::NotActivated:
        row(1, "Errore Riattivazione");
        setColor(RED);
        break;
      case skyrelay::Delivery::Pending:
      case skyrelay::Delivery::Refused:
        row(1, "Cloud Error");
        setColor(RED);
        break;
    }
  }

  // The library as the sender calls it, on its thread: each reading with the millisecond time of its pass,
  // so a copy sent again later is the same point. Why a send failed is kept for the pass's log line.
  skyrelay::CloudCalls cloudCalls() {
    const auto noted = [this](skyrelay::log::Gather& gather, bool sent) {
      if (!sent) {
        const std::lock_guard<std::mutex> lock(failureMutex_);
        lastFailure_ = because(gather);
      }
      return sent;
    };
    return {[this] { return activated(); },
            [noted](const skyrelay::QueuedReading& reading) {
              skyrelay::log::Gather gather;
              return noted(gather, skyrelay::checkResponseValue(
                                       telora::submitDataAt(reading.component, reading.value, reading.time_ms),
                                       HTTP_CREATED));
            },
            [noted](const std::vector<skyrelay::QueuedReading>& batch) {
              skyrelay::log::Gather gather;
              return noted(gather, skyrelay::sendBatch(batch));
            }};
  }

  std::string lastFailure() {
    const std::lock_guard<std::mutex> lock(failureMutex_);
    return lastFailure_.empty() ? "no reason given" : lastFailure_;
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

  // True when the library holds the device's credentials, or got them again now.
  bool activated() {
    if (telora::isDeviceActivated()) {
      return true;
    }
    // Tried again with every reading while it fails: the first failure is said with its reason, the
    // rest only in the count when it succeeds.
    skyrelay::log::Gather gather;
    if (reactivationAttempts_++ == 0) {
      skyrelay::log::warning("the library holds no device credentials: activating the device again");
    }
    if (skyrelay::checkDeviceActivated(settings_.deviceId)) {
      skyrelay::log::info("device re-activated" + (reactivationAttempts_ > 1
                                                        ? " after " + std::to_string(reactivationAttempts_) + " attempts"
                                                        : std::string()));
      reactivationAttempts_ = 0;
      return true;
    }
    const std::string reasons = because(gather);  // taken, so the attempts after the first stay quiet
    if (reactivationAttempts_ == 1) {
      skyrelay::log::warning("re-activation attempt 1 failed at " + cloudHost() + ": " + reasons +
                             "; trying again with every reading");
    }
    return false;
  }

  std::string accepted(const std::string& text) {
    ++tally_.accepted;
    ++acceptedInAll_;
    if (!anyAccepted_) {
      skyrelay::log::info("first reading accepted by the cloud: " + text);
    } else if (refusedInARow_ > 0) {
      skyrelay::log::info("the cloud accepts readings again, after " + std::to_string(refusedInARow_) + " refused");
    }
    anyAccepted_ = true;
    refusedInARow_ = 0;
    return "reading " + text + " accepted";
  }

  // The reading the cloud did not take: queued when there is a queue. The first of a row is logged with the
  // reason; the rest show in the summary, not once a second.
  std::string refused(const std::string& text, const std::string& reasons) {
    if (refusedInARow_++ == 0) {
      skyrelay::log::warning("reading " + text + " not accepted by " + cloudHost() + ": " + reasons);
    }
    if (backlog_) {
      ++tally_.kept;
      return "reading " + text + " kept";
    }
    return "reading " + text + " not accepted";
  }

  void summarizeEvery10Minutes() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSummary_ < std::chrono::duration_cast<std::chrono::steady_clock::duration>(SUMMARY_EVERY /
                                                                                             pace_.waitScale)) {
      return;
    }
    const std::size_t dropped = backlog_ ? backlog_->counts().dropped : 0;
    skyrelay::log::info("in the last 10 minutes: " + std::to_string(tally_.taken) + " readings taken, " +
                        std::to_string(tally_.accepted) + " accepted, " + std::to_string(tally_.kept) + " queued, " +
                        std::to_string(dropped - droppedBefore_) + " dropped");
    droppedBefore_ = dropped;
    tally_ = Tally{};
    lastSummary_ = now;
  }

  static std::int64_t millisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void row(int number, const std::string& text) {
    display_->setCursor(number, 0);
    display_->write(text);
  }

  void show(const char* top, const char* bottom, Color color) {
    row(0, top);
    row(1, bottom);
    setColor(color);
  }

  void setColor(Color color) { display_->setColor(color.red, color.green, color.blue); }

  std::chrono::steady_clock::duration scaled(std::chrono::duration<double> duration) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration / pace_.waitScale);
  }

  void wait(std::chrono::duration<double> duration) const { sleepUnlessStopped(scaled(duration)); }

  static int fail(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    return EXIT_NO_DEVICE;
  }

  board::Board& board_;
  Settings settings_;
  Pace pace_;
  std::unique_ptr<board::Display> display_;
  std::unique_ptr<board::DigitalOutput> led_;
  std::unique_ptr<board::TemperatureSensor> sensor_;
  skyrelay::MqttLink mqtt_;
  std::unique_ptr<skyrelay::Backlog> backlog_;  // null when readings are not kept
  std::unique_ptr<skyrelay::Sender> sender_;    // with the backlog, once start-up is over
  bool sender_abandoned_ = false;
  std::mutex failureMutex_;
  std::string lastFailure_;  // why the sender's latest request failed
  PassOutcome last_pass_;
  std::size_t acceptedInAll_ = 0;
  bool anyAccepted_ = false;
  long refusedInARow_ = 0;
  long reactivationAttempts_ = 0;  // since the credentials were found missing; on one thread at a time
  Tally tally_;
  std::size_t droppedBefore_ = 0;
  std::chrono::steady_clock::time_point lastSummary_;
};

// After a stop signal, ends the process by that signal, as its sender expects.
void endBySignal() {
  if (const int signal = skyrelay::stopSignal()) {
    skyrelay::log::info(std::string("stopped by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

// Ends the process at once, without running any destructor.
[[noreturn]] void endNow(int status) {
  endBySignal();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  skyrelay::log::configure(board::printErrorLine);
  skyrelay::log::takeLibraryMessages();
  std::optional<Settings> settings = skyrelay::loadSettings();
  if (!settings) {
    return EXIT_BAD_SETTINGS;
  }
  const Pace pace = skyrelay::paceFromEnvironment();
  skyrelay::catchStopSignals();
  mosquitto_lib_init();
  int status = 0;
  {
    const auto board = board::makeBoard();
    Gateway gateway(*board, std::move(*settings), pace);
    status = gateway.run();
    if (gateway.senderAbandoned()) {
      endNow(status);
    }
  }
  mosquitto_lib_cleanup();
  // Now that the pass is finished.
  endBySignal();
  return status;
}
