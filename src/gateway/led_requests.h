// What the broker's messages ask of the LED: "ON" or "OFF" on the LED topic. The broker link's callback
// takes them on libmosquitto's network thread; the passes apply the state to the LED.
#pragma once

#include <atomic>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace skyrelay {

// The LED state: written by the callback, read by the main loop.
extern std::atomic<bool> stato_led;

// The LED's topic, after the settings' topic prefix: set before the first connection, never changed after.
void setLedTopic(std::string topic);

// Every message of a subscribed topic: its payload is printed, and "ON" or "OFF" on the LED topic switches
// the LED state.
void accensione_led(mosquitto*, void*, const mosquitto_message* message);

}  // namespace skyrelay
