/*
 * Turns the gateway's steps into text on two display rows and a backlight colour. A pass is shown
 * in two calls: reading() fills row 0, then delivery() fills row 1 and sets the colour. No state
 * is kept here besides the display reference.
 */
#include "screens.h"

namespace skyrelay {

void Screens::clear() { display_.clear(); }

void Screens::brokerUp() { show("MQTT CLIENT", "START!!", GREEN); }

void Screens::brokerDown() { show("MQTTCLIENT", "ERROR!! EXIT", RED); }

void Screens::connecting(int attempt) {
  display_.clear();
  display_.setCursor(0, 0);
  setColor(WHITE);
  display_.write("Tentativo");
  display_.setCursor(1, 0);
  display_.write("Connessione: " + std::to_string(attempt));
}

void Screens::gaveUpConnecting() {
  display_.clear();
  display_.setCursor(0, 0);
  setColor(RED);
  display_.write("Errore");
  display_.setCursor(1, 0);
  display_.write("Connessione: Exit");
}

void Screens::connected() { show("Velcora", "Connesso!", GREEN); }

void Screens::sensorActive() { show("Sens. Temp", "Attivo!", GREEN); }

void Screens::sensorRefused(int error) {
  // The messages are longer than a row: the display scrolls them from the top left corner.
  display_.autoscrollOn();
  // Only 1 selects the catalogue message; any other value, 0 included, reports a failed
  // association with the board.
  display_.write(error == 1 ? "Impossibile aggiungere il sensore al catalogo"
                            : "Impossibile associare il sensore alla board");
  setColor(RED);
}

// The literal is split because a hex escape takes in every hex digit after it: joined, "\xB0C"
// would be one escape. A text of 21.5 gives "Temp: 21.5", the sign, then "C".
void Screens::reading(const std::string& text) {
  // 0xB0 is the display's degree sign.
  row(0, "Temp: " + text +
             " \xB0"
             "C");
}

void Screens::noTemperature() {
  row(0, "Errore Sensore");
  setColor(RED);
}

void Screens::delivery(Delivery delivery) {
  switch (delivery) {
    case Delivery::Accepted:
      row(1, "Send to Cloud");
      setColor(GREEN);
      break;
    case Delivery::NotActivated:
      row(1, "Errore Riattivazione");
      setColor(RED);
      break;
    // A reading still pending shows the same error as a refused one.
    case Delivery::Pending:
    case Delivery::Refused:
      row(1, "Cloud Error");
      setColor(RED);
      break;
  }
}

void Screens::row(int number, const std::string& text) {
  display_.setCursor(number, 0);
  display_.write(text);
}

void Screens::show(const char* top, const char* bottom, Color color) {
  row(0, top);
  row(1, bottom);
  setColor(color);
}

void Screens::setColor(Color color) { display_.setColor(color.red, color.green, color.blue); }

}  // namespace skyrelay
