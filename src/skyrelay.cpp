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
#include "device_management.h"
#include "log.h"
#include "manage_dash_iot.h"
#include "mqtt_link.h"
#include "pace.h"
#include "presence.h"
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

// The reading queue's news, in the log. Its lines begin with the program's name, which the log writes itself.
void queueNews(std::string_view line) {
  constexpr std::string_view name = "skyrelay: ";
  if (line.substr(0, name.size()) == name) {
    line.remove_prefix(name.size());
  }
  if (line.find("dropped the") != std::string_view::npos) {
    skyrelay::log::warning(line);
  } else {
    skyrelay::log::info(line);
  }
}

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
      backlog_ = skyrelay::Backlog::open(telora::configurations.store_path.value_or("./"), settings_.queueLimit,
                                         queueNews);
    }
    const int status = connectAndRun();
    telora::telora_cleanup();
    return status;
  }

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
    mqtt_.publish(SENSOR_NAME, text);
    // 0xB0 is the display's degree sign.
    row(0, "Temp: " + text +
               " \xB0"
               "C");
    skyrelay::log::Gather gather;
    std::string outcome;
    if (!activated()) {
      row(1, "Errore Riattivazione");
      setColor(RED);
      outcome = refused(text, taken_ms, "the device is not activated");
    } else if (send(reading, taken_ms)) {
      row(1, "Send to Cloud");
      setColor(GREEN);
      outcome = accepted(text);
      if (backlog_) {
        backlog_->deliver();
      }
    } else {
      row(1, "Cloud Error");
      setColor(RED);
      outcome = refused(text, taken_ms, because(gather));
    }
    led_->write(stato_led);
    const std::string notice = "WATCHDOG=1\nSTATUS=" + outcome + ", " +
                               std::to_string(backlog_ ? backlog_->waiting() : 0) + " queued";
    sd_notify(0, notice.c_str());
    summarizeEvery10Minutes();
    wait(std::chrono::seconds(1));
  }

  // True when the library holds the device's credentials, or got them again now.
  bool activated() {
    if (telora::isDeviceActivated()) {
      return true;
    }
    skyrelay::log::Gather gather;
    skyrelay::log::warning("the library holds no device credentials: activating the device again");
    if (skyrelay::checkDeviceActivated(settings_.deviceId)) {
      skyrelay::log::info("device re-activated");
      return true;
    }
    skyrelay::log::warning("re-activation failed at " + cloudHost() + ": " + because(gather));
    return false;
  }

  std::string accepted(const std::string& text) {
    ++tally_.accepted;
    if (!anyAccepted_) {
      skyrelay::log::info("first reading accepted by the cloud: " + text);
    } else if (refusedInARow_ > 0) {
      skyrelay::log::info("the cloud accepts readings again, after " + std::to_string(refusedInARow_) + " refused");
    }
    anyAccepted_ = true;
    refusedInARow_ = 0;
    return "reading " + text + " accepted";
  }

  // The reading the cloud did not take: kept when there is a queue. The first of a row is logged with the
  // reason; the rest show in the summary, not once a second.
  std::string refused(const std::string& text, std::int64_t taken_ms, const std::string& reasons) {
    if (refusedInARow_++ == 0) {
      skyrelay::log::warning("reading " + text + " not accepted by " + cloudHost() + ": " + reasons);
    }
    if (backlog_) {
      backlog_->keep(SENSOR_NAME, text, taken_ms);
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
    const std::size_t dropped = backlog_ ? backlog_->droppedInAll() : 0;
    skyrelay::log::info("in the last 10 minutes: " + std::to_string(tally_.taken) + " readings taken, " +
                        std::to_string(tally_.accepted) + " accepted, " + std::to_string(tally_.kept) + " queued, " +
                        std::to_string(dropped - droppedBefore_) + " dropped");
    droppedBefore_ = dropped;
    tally_ = Tally{};
    lastSummary_ = now;
  }

  // With the backlog, the reading carries the millisecond time of its pass, so a copy sent again later is
  // the same point; without it, the reading is sent as it always was.
  bool send(int reading, std::int64_t taken_ms) {
    return backlog_ ? skyrelay::SendDataToCloudAt(SENSOR_NAME, reading, taken_ms)
                    : skyrelay::SendDataToCloud(SENSOR_NAME, reading);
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

  void wait(std::chrono::duration<double> duration) const {
    sleepUnlessStopped(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration / pace_.waitScale));
  }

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
  bool anyAccepted_ = false;
  long refusedInARow_ = 0;
  Tally tally_;
  std::size_t droppedBefore_ = 0;
  std::chrono::steady_clock::time_point lastSummary_;
};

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
  }
  mosquitto_lib_cleanup();
  if (const int signal = skyrelay::stopSignal()) {
    // Ended by the signal, as its sender expects, now that the pass is finished.
    skyrelay::log::info(std::string("stopped by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    std::fflush(stdout);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  return status;
}
