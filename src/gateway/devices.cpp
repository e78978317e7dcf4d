// Device bring-up: a device whose driver fails (null or a thrown error) ends the program with its line.
#include "devices.h"

namespace skyrelay {

const char* openDevices(board::Board& board, Devices& devices) {
  devices.display = board::openOrNull(
      [&] { return board.openDisplay(board::LCD_I2C_BUS, board::LCD_ADDRESS, board::LCD_RGB_ADDRESS); });
  if (!devices.display) {
    return "Can't create the LCD object, exiting";
  }
  devices.led = board::openOrNull([&] { return board.openDigitalOutput(board::GATEWAY_LED_GPIO_PIN); });
  if (!devices.led) {
    return "Can't create mraa::Gpio object, exiting";
  }
  if (!devices.led->setDirectionOut()) {
    return "Can't set digital pin as output, exiting";
  }
  devices.led->write(false);
  devices.sensor = board::openOrNull(
      [&] { return board.openTemperatureSensor(board::TEMPERATURE_ANALOG_PIN, board::TEMPERATURE_SCALE); });
  if (!devices.sensor) {
    return "Can't create the temperature sensor object, exiting";
  }
  return nullptr;
}

}  // namespace skyrelay
