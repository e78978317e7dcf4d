// The gateway's one MQTT client: the broker link (plain within the machine, TLS with the broker's certificate
// and name checked otherwise), its log-in, the subscription to the LED topic and the gateway's presence,
// both renewed at every connection the network thread makes, and the clean stop that says "offline".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "presence.h"
#include "settings.h"

struct mosquitto;
struct mosquitto_message;

namespace skyrelay {

class MqttLink {
 public:
  // Called on libmosquitto's network thread for every message of a subscribed topic.
  using MessageCallback = void (*)(mosquitto*, void*, const mosquitto_message*);

  MqttLink(const Settings& settings, MessageCallback onMessage);
  // Says "offline" on the status topic when the link is up, then disconnects and ends the network thread.
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // How the one connection attempt ended.
  enum class Answer { Accepted, Unreachable, Refused, NotVerified };
  // One blocking attempt, until the broker has accepted the log-in. A broker that cannot be reached (or does
  // not answer), whose certificate this side could not verify, or that refuses the log-in is a failed
  // connection, logged with its reason and `onFailure` (what the program does next).
  Answer connect(const char* onFailure = "giving up");
  // Starts the network thread, which also reconnects after the broker is lost, whatever the broker says
  // meanwhile (a refused log-in or TLS link is said once, and tried again).
  void startLoop();
  // Publishes a text once (QoS 0, not retained); a failure changes nothing and is not reported.
  void publish(const std::string& topic, const std::string& text);
  // Publishes the LED's state on its state topic (retained, QoS 1) when it differs from the one published
  // last, or the link has connected again since (a broker without persistence forgets it). Main loop only.
  void publishLedState(bool on);
  // True while the broker link is up.
  bool connected() const { return up_; }
  // Disconnects without saying "offline" and ends the network thread: another link of the gateway, with new
  // settings, takes over its status topic.
  void handOver();

 private:
  static void onConnect(mosquitto* client, void* self, int result);
  static void onDisconnect(mosquitto* client, void* self, int result);
  static void onPublish(mosquitto* client, void* self, int messageId);
  static void onLog(mosquitto* client, void* self, int level, const char* text);
  std::string brokerName() const;
  bool tlsEnded(int result, int error) const;
  Answer failedBeforeAnswer(int loopResult, int loopErrno);
  std::string lastLibraryError();
  void keepLinked();
  void endLoop();

  const Settings settings_;
  // The board's device id, so a broker's log tells boards apart, and the process id after it: two programs
  // of one board (a run by hand beside the service) would otherwise take the connection from each other
  // over and over, as a broker keeps one client of an id.
  const std::string clientId_;
  mosquitto* client_;
  bool looping_ = false;
  std::thread loop_;  // the network thread
  std::atomic<bool> stopping_{false};
  std::mutex waitMutex_;  // with wake_: the network thread's pause before it tries a refusing broker again
  std::condition_variable wake_;
  bool refusalSaid_ = false;  // a refusal since the link was last up has been logged (network thread only)
  std::vector<RetainedMessage> everyConnection_;  // "online" and the discovery documents
  std::atomic<int> answer_{-1};                   // the first connection's result: -1 until it comes, 0 accepted
  std::atomic<bool> up_{false};
  std::atomic<long> connections_{0};  // accepted connections so far
  long ledStateConnection_ = -1;      // the connection the LED's state was last published on
  bool ledStatePublished_ = false;
  std::atomic<bool> everUp_{false};
  std::mutex offlineMutex_;
  int offlineId_ = -1;
  std::atomic<bool> offlineSent_{false};
  std::mutex mutex_;
  // The newest error libmosquitto logged while no connection was accepted (TLS's reasons come this way).
  std::string lastError_;
  std::string andThen_ = "; giving up";  // what a failed connection's line ends with
};

}  // namespace skyrelay
