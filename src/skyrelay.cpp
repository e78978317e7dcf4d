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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backlog.h"
#include "data_api.h"
#include "board/board.h"
#include "manage_dash_iot.h"
#include "pace.h"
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

// The board's identity in the cloud.
constexpr char DEVICE_ID[] = "12-34-56-78-91-11";
constexpr char GATEWAY_ID[] = "00-00-00-00-31-00";
constexpr char DEVICE_NAME[] = "ostrel-vandik";

// The temperature sensor: its component name (also its catalog entry's name and the readings' MQTT topic)
// and its catalog entry.
constexpr char SENSOR_NAME[] = "temperatura";
constexpr char SENSOR_VERSION[] = "1.0";
constexpr char SENSOR_CATALOG_ID[] = "temperatura.v1.0";
constexpr char SENSOR_TYPE[] = "sensor";
constexpr char SENSOR_DATA_TYPE[] = "Number";
constexpr char SENSOR_FORMAT[] = "float";
constexpr char SENSOR_UNIT[] = "Degrees Celsius";
constexpr char SENSOR_DISPLAY[] = "timeSeries";

constexpr char LED_TOPIC[] = "LUCE";
constexpr int LED_TOPIC_QOS = 1;
constexpr int KEEP_ALIVE_SECONDS = 50;
// How long the one connection attempt waits for the broker to accept or refuse the log-in.
constexpr auto BROKER_ANSWER_TIMEOUT = std::chrono::seconds(10);
constexpr int LAST_CLOUD_ATTEMPT = 31;
constexpr int HTTP_CREATED = 201;
// How long the end of the program waits for a cloud call in flight; what it carries is in the queue.
constexpr auto SENDER_PATIENCE = std::chrono::seconds(5);

constexpr int EXIT_BAD_SETTINGS = 2;
constexpr int EXIT_NO_DEVICE = 99;

// The LED state: written by the MQTT callback on libmosquitto's network thread, read by the main loop.
std::atomic<bool> stato_led{false};

// The broker's answer to the first connection: -1 until it comes, then its result code (0 accepted).
std::atomic<int> brokerAnswer{-1};

// ---- MQTT -------------------------------------------------------------------------------------------

// The broker's messages, on libmosquitto's network thread: the payload is printed, and "ON" or "OFF" on
// the LED topic switches the LED state that the main loop applies.
void accensione_led(mosquitto*, void*, const mosquitto_message* message) {
  if (message->payload != nullptr && message->payloadlen > 0) {
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    // The payload is anybody's bytes: escaped, it stays on its line and cannot drive the terminal.
    board::printLine(skyrelay::escapeControlBytes(payload) + " ");
    if (message->topic != nullptr && std::strcmp(message->topic, LED_TOPIC) == 0) {
      if (payload == "ON") {
        stato_led = true;
      } else if (payload == "OFF") {
        stato_led = false;
      }
    }
  }
  std::fflush(stdout);
}

// With the clean-session flag the broker forgets the subscription at every disconnect; subscribing here,
// at every connection the network thread makes, keeps the LED switchable after a broker restart.
void onConnect(mosquitto* client, void*, int result) {
  if (result == 0) {
    mosquitto_subscribe(client, nullptr, LED_TOPIC, LED_TOPIC_QOS);
  }
  brokerAnswer = result;
}

// The one MQTT client of the program, with the network thread once started.
class MqttClient {
 public:
  MqttClient() : client_(mosquitto_new(nullptr, true, nullptr)) {
    if (client_ != nullptr) {
      mosquitto_message_callback_set(client_, accensione_led);
      mosquitto_connect_callback_set(client_, onConnect);
    }
  }
  ~MqttClient() {
    if (client_ == nullptr) {
      return;
    }
    if (looping_) {
      mosquitto_disconnect(client_);
      mosquitto_loop_stop(client_, false);
    }
    mosquitto_destroy(client_);
  }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // One blocking attempt: true once the broker has accepted the log-in. A broker that is reached but
  // refuses the user name or password is a failed connection too.
  bool connect(const Settings& settings) {
    if (client_ == nullptr ||
        mosquitto_username_pw_set(client_, settings.mqttUser.c_str(), settings.mqttPassword.c_str()) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_connect(client_, settings.mqttHost.c_str(), settings.mqttPort, KEEP_ALIVE_SECONDS) !=
            MOSQ_ERR_SUCCESS) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + BROKER_ANSWER_TIMEOUT;
    while (brokerAnswer < 0 && std::chrono::steady_clock::now() < deadline) {
      if (mosquitto_loop(client_, 100, 1) != MOSQ_ERR_SUCCESS) {
        break;
      }
    }
    return brokerAnswer == 0;
  }

  // Starts the network thread, which also reconnects after the broker is lost.
  void startLoop() { looping_ = mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS; }

  // Publishes a text once (QoS 0, not retained); a failure changes nothing and is not reported.
  void publish(const char* topic, const std::string& text) {
    mosquitto_publish(client_, nullptr, topic, static_cast<int>(text.size()), text.data(), 0, false);
  }

 private:
  mosquitto* client_;
  bool looping_ = false;
};

// ---- the program ------------------------------------------------------------------------------------

struct Color {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};
constexpr Color RED{255, 0, 0};
constexpr Color GREEN{0, 255, 0};
constexpr Color WHITE{255, 255, 255};

// What one pass did, kept in one place for whatever reports on the passes.
struct PassOutcome {
  int reading = 0;
  std::int64_t taken_ms = 0;
  skyrelay::Delivery delivery = skyrelay::Delivery::Pending;  // what row 1 showed
  skyrelay::Backlog::Counts counts;  // without the queue only `accepted` counts
};

class Gateway {
 public:
  Gateway(board::Board& board, Settings settings, Pace pace)
      : board_(board), settings_(std::move(settings)), pace_(pace) {}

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

    const bool brokerConnected = mqtt_.connect(settings_);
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
    if (settings_.queue) {
      // Beside the library's stores, which say where this board keeps its state.
      backlog_ = std::make_unique<skyrelay::Backlog>(telora::configurations.store_path.value_or("./"),
                                                     settings_.queueLimit, board::printLine);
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

    for (long pass = 0; (!pace_.passes || pass < *pace_.passes) && !stopping(); ++pass) {
      runPass();
    }
    return 0;
  }

  bool connectToCloud() {
    for (int attempt = 1;; ++attempt) {
      display_->clear();
      display_->setCursor(0, 0);
      setColor(WHITE);
      display_->write("Tentativo");
      display_->setCursor(1, 0);
      display_->write("Connessione: " + std::to_string(attempt));
      if (skyrelay::ConnectionCloud(settings_.cloudUser, settings_.cloudPassword, DEVICE_ID, GATEWAY_ID, DEVICE_NAME)) {
        return true;
      }
      if (attempt >= LAST_CLOUD_ATTEMPT) {
        display_->clear();
        display_->setCursor(0, 0);
        setColor(RED);
        display_->write("Errore");
        display_->setCursor(1, 0);
        display_->write("Connessione: Exit");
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
    const bool registered =
        skyrelay::AddSensorComponent(SENSOR_NAME, SENSOR_VERSION, SENSOR_CATALOG_ID, SENSOR_TYPE, SENSOR_DATA_TYPE,
                                     SENSOR_FORMAT, SENSOR_UNIT, SENSOR_DISPLAY, error);
    display_->clear();
    if (registered) {
      show("Sens. Temp", "Attivo!", GREEN);
      wait(std::chrono::seconds(1));
      return true;
    }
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
    if (backlog_) {
      // The pass waits for its reading's outcome no longer than its own wait, so a slow or hung cloud never
      // holds up the sensor, the screen or the LED.
      outcome.delivery = backlog_->waitFor(ticket, end_of_wait, stopping);
      if (outcome.delivery != skyrelay::Delivery::Accepted) {
        backlog_->notAccepted(ticket);
      }
      outcome.counts = backlog_->counts();
      showDelivery(outcome.delivery);
      led_->write(stato_led);
      last_pass_ = outcome;
      sleepUnlessStopped(end_of_wait - std::chrono::steady_clock::now());
      return;
    }
    // Without the queue the pass sends the reading itself, stamped with the second it is sent.
    if (!skyrelay::checkDeviceActivated(DEVICE_ID)) {
      outcome.delivery = skyrelay::Delivery::NotActivated;
    } else if (skyrelay::SendDataToCloud(SENSOR_NAME, reading)) {
      outcome.delivery = skyrelay::Delivery::Accepted;
      ++accepted_;
    } else {
      outcome.delivery = skyrelay::Delivery::Refused;
    }
    outcome.counts.accepted = accepted_;
    showDelivery(outcome.delivery);
    led_->write(stato_led);
    last_pass_ = outcome;
    wait(std::chrono::seconds(1));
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

  // The library as the sender calls it: each reading with the millisecond time of its pass, so a copy sent
  // again later is the same point.
  static skyrelay::CloudCalls cloudCalls() {
    return {[] { return skyrelay::checkDeviceActivated(DEVICE_ID); },
            [](const skyrelay::QueuedReading& reading) {
              return skyrelay::checkResponseValue(
                  telora::submitDataAt(reading.component, reading.value, reading.time_ms), HTTP_CREATED);
            },
            skyrelay::sendBatch};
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
  MqttClient mqtt_;
  std::unique_ptr<skyrelay::Backlog> backlog_;  // null when readings are not kept
  std::unique_ptr<skyrelay::Sender> sender_;    // with the backlog, once start-up is over
  bool sender_abandoned_ = false;
  std::size_t accepted_ = 0;  // without the backlog: readings the cloud accepted
  PassOutcome last_pass_;
};

// After a stop signal, ends the process by that signal, as its sender expects.
void endBySignal() {
  if (const int signal = skyrelay::stopSignal()) {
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
