// What the gateway shows on the LCD: every text and backlight colour of its steps, and a reading's outcome.
#pragma once

#include <cstdint>
#include <string>

#include "backlog.h"
#include "board/board.h"

namespace skyrelay {

class Screens {
 public:
  explicit Screens(board::Display& display) : display_(display) {}

  // Blanks both rows.
  void clear();

  // The broker link: up, or down and the program ends.
  void brokerUp();
  void brokerDown();

  // The cloud: one attempt at connecting, giving up, connected.
  void connecting(int attempt);
  void gaveUpConnecting();
  void connected();

  // The temperature sensor: registered, or why not (`error` as AddSensorComponent gives it).
  void sensorActive();
  void sensorRefused(int error);

  // A pass: its reading on row 0, what became of it on row 1 with the colour.
  void reading(const std::string& text);
  // A pass whose sensor gave no temperature.
  void noTemperature();
  void delivery(Delivery delivery);

 private:
  struct Color {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
  };
  static constexpr Color RED{255, 0, 0};
  static constexpr Color GREEN{0, 255, 0};
  static constexpr Color WHITE{255, 255, 255};

  void row(int number, const std::string& text);
  void show(const char* top, const char* bottom, Color color);
  void setColor(Color color);

  board::Display& display_;
};

}  // namespace skyrelay
