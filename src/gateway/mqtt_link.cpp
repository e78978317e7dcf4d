#include "mqtt_link.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log.h"

namespace skyrelay {
namespace {

constexpr int LED_TOPIC_QOS = 1;
constexpr int PRESENCE_QOS = 1;
constexpr int KEEP_ALIVE_SECONDS = 50;
// How long the one connection attempt waits for the broker to accept or refuse the log-in.
constexpr auto BROKER_ANSWER_TIMEOUT = std::chrono::seconds(10);
// How long a clean stop waits for the broker to take "offline".
constexpr auto OFFLINE_TIMEOUT = std::chrono::seconds(2);
// The pauses before a broker that refused the link is tried again: doubling from the first to the last.
constexpr auto FIRST_RETRY = std::chrono::seconds(1);
constexpr auto LAST_RETRY = std::chrono::seconds(32);

// The client key is never asked for on a terminal: a key that needs a passphrase fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

int publishRetained(mosquitto* client, const RetainedMessage& message, int* messageId = nullptr) {
  return mosquitto_publish(client, messageId, message.topic.c_str(), static_cast<int>(message.payload.size()),
                           message.payload.data(), PRESENCE_QOS, true);
}

}  // namespace

MqttLink::MqttLink(const Settings& settings, MessageCallback onMessage)
    : settings_(settings),
      clientId_(settings_.deviceId + "-" + std::to_string(::getpid())),
      client_(mosquitto_new(clientId_.c_str(), true, this)) {
  everyConnection_.push_back({statusTopic(settings_), ONLINE});
  for (RetainedMessage& document : discoveryDocuments(settings_)) {
    everyConnection_.push_back(std::move(document));
  }
  if (client_ != nullptr) {
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_disconnect_callback_set(client_, onDisconnect);
    mosquitto_publish_callback_set(client_, onPublish);
    mosquitto_log_callback_set(client_, onLog);
  }
}

MqttLink::~MqttLink() {
  if (client_ == nullptr) {
    return;
  }
  if (looping_) {
    if (up_) {
      {
        // Held until the id is known, so the broker's acknowledgement cannot be taken for another's.
        const std::lock_guard<std::mutex> lock(offlineMutex_);
        int messageId = 0;
        publishRetained(client_, {statusTopic(settings_), OFFLINE}, &messageId);
        offlineId_ = messageId;
      }
      const auto deadline = std::chrono::steady_clock::now() + OFFLINE_TIMEOUT;
      while (!offlineSent_ && up_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    endLoop();
  }
  mosquitto_destroy(client_);
}

// Ends the network thread: it stops at the disconnect, or in its pause before trying the broker again.
void MqttLink::endLoop() {
  {
    const std::lock_guard<std::mutex> lock(waitMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  mosquitto_disconnect(client_);
  if (loop_.joinable()) {
    loop_.join();
  }
  looping_ = false;
}

std::string MqttLink::brokerName() const {
  return hostAndPort(settings_.mqttHost, settings_.mqttPort) + (settings_.mqttCafile.empty() ? "" : " (TLS)");
}

std::string MqttLink::lastLibraryError() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

MqttLink::Answer MqttLink::connect(const char* onFailure) {
  andThen_ = std::string("; ") + onFailure;
  if (client_ == nullptr) {
    log::error("cannot create the MQTT client: " + std::string(std::strerror(errno)) + andThen_);
    return Answer::Unreachable;
  }
  const std::string status = statusTopic(settings_);
  int result =
      mosquitto_will_set(client_, status.c_str(), static_cast<int>(std::strlen(OFFLINE)), OFFLINE, PRESENCE_QOS, true);
  if (result == MOSQ_ERR_SUCCESS && !settings_.mqttCafile.empty()) {
    result = mosquitto_tls_set(client_, settings_.mqttCafile.c_str(), nullptr,
                               settings_.mqttCertfile.empty() ? nullptr : settings_.mqttCertfile.c_str(),
                               settings_.mqttKeyfile.empty() ? nullptr : settings_.mqttKeyfile.c_str(), noPassphrase);
  }
  if (result == MOSQ_ERR_SUCCESS) {
    result = mosquitto_username_pw_set(client_, settings_.mqttUser.c_str(), settings_.mqttPassword.c_str());
  }
  if (result == MOSQ_ERR_SUCCESS) {
    result = mosquitto_connect(client_, settings_.mqttHost.c_str(), settings_.mqttPort, KEEP_ALIVE_SECONDS);
  }
  if (result != MOSQ_ERR_SUCCESS) {
    // A TLS session the broker ends while the log-in is being written (a client certificate it wants and
    // did not get, seen only once the handshake is over) is the broker turning the link down too.
    if (result == MOSQ_ERR_TLS || tlsEnded(result, errno)) {
      return failedBeforeAnswer(MOSQ_ERR_TLS, 0);
    }
    const std::string said = lastLibraryError();
    const std::string reason = result == MOSQ_ERR_ERRNO ? std::strerror(errno)
                               : !said.empty()          ? said
                                                        : mosquitto_strerror(result);
    log::error("cannot connect to the broker at " + brokerName() + ": " + reason + andThen_);
    return Answer::Unreachable;
  }
  const auto deadline = std::chrono::steady_clock::now() + BROKER_ANSWER_TIMEOUT;
  int looped = MOSQ_ERR_SUCCESS;
  int loopErrno = 0;
  while (answer_ < 0 && std::chrono::steady_clock::now() < deadline) {
    looped = mosquitto_loop(client_, 100, 1);
    if (looped != MOSQ_ERR_SUCCESS) {
      loopErrno = errno;
      break;
    }
  }
  if (answer_ < 0) {
    return failedBeforeAnswer(looped, loopErrno);
  }
  if (answer_ != 0) {
    log::error("the broker at " + brokerName() + " refused the log-in: " + mosquitto_connack_string(answer_) +
               andThen_);
    return Answer::Refused;
  }
  log::info("connected to the broker at " + brokerName() + " as " + settings_.mqttUser + " (client id " + clientId_ +
            ")");
  return Answer::Accepted;
}

// The library reports a TLS session the peer ended as a failed read or write with errno EPROTO, which it
// sets for TLS failures alone; whether a refused link comes back so or as MOSQ_ERR_TLS depends on when the
// broker's alert arrives.
bool MqttLink::tlsEnded(int result, int error) const {
  return result == MOSQ_ERR_ERRNO && error == EPROTO && !settings_.mqttCafile.empty();
}

// No answer to the log-in came. A certificate this side could not verify is not the broker refusing the
// log-in: it names the CA file the broker's certificate was checked against. Any other failure of the TLS
// handshake is the broker turning the link down (a client certificate it wants and did not get).
MqttLink::Answer MqttLink::failedBeforeAnswer(int loopResult, int loopErrno) {
  const std::string said = lastLibraryError();
  if (said.find("certificate verify failed") != std::string::npos) {
    log::error("the broker's certificate at " + brokerName() + " could not be verified against " +
               settings_.mqttCafile + ": " + said + andThen_);
    return Answer::NotVerified;
  }
  if (loopResult == MOSQ_ERR_TLS || tlsEnded(loopResult, loopErrno) || said.find("SSL") != std::string::npos) {
    log::error("the broker at " + brokerName() + " refused the TLS link" + (said.empty() ? "" : ": " + said) +
               andThen_);
    return Answer::Refused;
  }
  const std::string reason = loopResult == MOSQ_ERR_ERRNO ? std::strerror(loopErrno)
                             : !said.empty()              ? said
                             : loopResult != MOSQ_ERR_SUCCESS
                                 ? std::string(mosquitto_strerror(loopResult))
                                 : "no answer within " + std::to_string(BROKER_ANSWER_TIMEOUT.count()) + " s";
  log::error("the broker at " + brokerName() + " did not answer the log-in: " + reason + andThen_);
  return Answer::Unreachable;
}

void MqttLink::startLoop() {
  if (client_ == nullptr || looping_) {
    return;
  }
  // Other threads publish: the library queues their packets for this thread, which it wakes.
  mosquitto_threaded_set(client_, true);
  andThen_ = "; trying again";
  // A link not up now failed its connection attempt, which said why: the same refusal is not said again.
  refusalSaid_ = !up_;
  looping_ = true;
  loop_ = std::thread([this] { keepLinked(); });
}

// libmosquitto's own network thread ends for good at an error it takes as fatal, a broker that refuses the
// TLS link after a reconnect among them (a certificate replaced by one this side cannot verify): the board
// would stay off the broker, silently, until a restart. This one says so once and tries again, pausing
// longer each time, until the broker takes the link; the program's own disconnect ends it.
void MqttLink::keepLinked() {
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_RETRY);
  long accepted = connections_;
  while (!stopping_) {
    const int result = mosquitto_loop_forever(client_, -1, 1);
    const int resultErrno = errno;
    if (stopping_) {
      return;
    }
    if (connections_ != accepted) {
      accepted = connections_;
      pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_RETRY);
    }
    if (!refusalSaid_) {
      refusalSaid_ = true;
      failedBeforeAnswer(result, resultErrno);
    }
    std::unique_lock<std::mutex> lock(waitMutex_);
    if (wake_.wait_for(lock, pause, [this] { return stopping_.load(); })) {
      return;
    }
    lock.unlock();
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(LAST_RETRY));
    mosquitto_reconnect(client_);
  }
}

void MqttLink::publish(const std::string& topic, const std::string& text) {
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
}

void MqttLink::handOver() {
  if (client_ == nullptr) {
    return;
  }
  // A clean disconnect: the broker keeps the last will to itself.
  up_ = false;
  mosquitto_disconnect(client_);
  if (looping_) {
    endLoop();
  }
}

void MqttLink::publishLedState(bool on) {
  const long connection = connections_;
  if (!up_ || (connection == ledStateConnection_ && on == ledStatePublished_)) {
    return;
  }
  if (publishRetained(client_, {ledStateTopic(settings_), on ? "ON" : "OFF"}) == MOSQ_ERR_SUCCESS) {
    ledStateConnection_ = connection;
    ledStatePublished_ = on;
  }
}

// With the clean-session flag the broker forgets the subscription at every disconnect; subscribing here,
// at every connection the network thread makes, keeps the LED switchable after a broker restart. The
// presence is said again too: a broker without persistence has forgotten it.
void MqttLink::onConnect(mosquitto* client, void* self, int result) {
  auto* link = static_cast<MqttLink*>(self);
  if (result == 0) {
    // The library's errors are kept only for the one connection attempt's report; once a connection is
    // accepted nothing reads them again, and with a log callback set libmosquitto formats every debug line
    // of every publish and acknowledgement for it.
    mosquitto_log_callback_set(client, nullptr);
    mosquitto_subscribe(client, nullptr, ledTopic(link->settings_).c_str(), LED_TOPIC_QOS);
    for (const RetainedMessage& message : link->everyConnection_) {
      publishRetained(client, message);
    }
    ++link->connections_;
    link->up_ = true;
    link->refusalSaid_ = false;
    if (link->everUp_.exchange(true)) {
      log::info("the broker link is back");
    }
  } else if (link->everUp_ && !link->refusalSaid_) {
    // A reconnect the broker turns down (a password changed there): said once, tried again.
    link->refusalSaid_ = true;
    log::error("the broker at " + link->brokerName() + " refused the log-in: " + mosquitto_connack_string(result) +
               link->andThen_);
  }
  link->answer_ = result;
}

void MqttLink::onDisconnect(mosquitto* client, void* self, int result) {
  auto* link = static_cast<MqttLink*>(self);
  const bool wasUp = link->up_.exchange(false);
  if (wasUp) {
    // The library's errors say why a reconnect fails (TLS's reasons come only this way).
    {
      const std::lock_guard<std::mutex> lock(link->mutex_);
      link->lastError_.clear();
    }
    mosquitto_log_callback_set(client, onLog);
  }
  // Result 0 is the program's own disconnect.
  if (wasUp && result != 0) {
    log::warning("lost the broker link to " + link->brokerName() + ": " + mosquitto_strerror(result) +
                 "; reconnecting");
  }
}

void MqttLink::onPublish(mosquitto*, void* self, int messageId) {
  auto* link = static_cast<MqttLink*>(self);
  const std::lock_guard<std::mutex> lock(link->offlineMutex_);
  if (messageId == link->offlineId_) {
    link->offlineSent_ = true;
  }
}

void MqttLink::onLog(mosquitto*, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_ERR && text != nullptr) {
    auto* link = static_cast<MqttLink*>(self);
    const std::lock_guard<std::mutex> lock(link->mutex_);
    link->lastError_ = text;
  }
}

}  // namespace skyrelay
