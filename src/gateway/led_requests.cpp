#include "led_requests.h"

#include <mosquitto.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "board/board.h"
#include "presence.h"
#include "test_util.h"

namespace skyrelay {

std::atomic<bool> stato_led{false};

namespace {
std::string led_topic = LED_TOPIC;
}  // namespace

void setLedTopic(std::string topic) { led_topic = std::move(topic); }

void accensione_led(mosquitto*, void*, const mosquitto_message* message) {
  if (message->payload != nullptr && message->payloadlen > 0) {
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(message->payloadlen));
    // The payload is anybody's bytes: escaped, it stays on its line and cannot drive the terminal. The line
    // is the one copy of it the program makes, however large it is.
    board::printLine(escapeControlBytes(payload, " "));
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

}  // namespace skyrelay
