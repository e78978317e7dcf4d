#include "reload.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>
#include <vector>

#include "log.h"

namespace skyrelay {
namespace {

// A new broker link with the running settings takes over from the old one, which leaves without saying
// "offline". One that cannot connect now keeps trying by itself.
void reconnectBroker(const Running& running) {
  auto fresh = std::make_unique<MqttLink>(running.settings, running.onMessage);
  running.broker->handOver();
  if (fresh->connect("trying again in the background") != MqttLink::Answer::Accepted) {
    log::warning("the broker link with the reloaded settings is not up yet");
  }
  fresh->startLoop();
  running.broker = std::move(fresh);
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> syncPeriod(const Settings& settings) {
  if (!settings.queueSyncSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(*settings.queueSyncSeconds);
}

void reloadSettings(const Running& running) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long microseconds = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  sd_notify(
      0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(microseconds) + "\nSTATUS=reloading the settings").c_str());
  const std::string path = settingsPath();
  Settings fresh;
  try {
    fresh = readSettings();
  } catch (const SettingsProblem& problem) {
    log::error("reload refused: settings file " + path + " " + problem.message + "; the running settings stay");
    sd_notify(0, "READY=1");
    return;
  }
  // Only what may change while running is taken: the sender thread reads the board's identity meanwhile.
  const Reloaded reloaded = takeReloadable(running.settings, fresh);
  if (!reloaded.restartOnly.empty()) {
    std::string names;
    for (const std::string& name : reloaded.restartOnly) {
      names += (names.empty() ? "\"" : ", \"") + name + "\"";
    }
    log::warning("the settings file changes " + names +
                 ", which take effect only at a restart: the running values stay until then");
  }
  if (running.backlog != nullptr) {
    running.backlog->syncEvery(syncPeriod(running.settings));
  }
  running.clock.waitForSync(running.settings.clockSynchronized);
  // TLS files may have been replaced under the same names (a renewed certificate): a TLS link is made anew at
  // every reload, a plain one when its settings changed.
  if (reloaded.brokerChanged || !running.settings.mqttCafile.empty()) {
    reconnectBroker(running);
  }
  log::info("settings reloaded from " + path);
  sd_notify(0, "READY=1\nSTATUS=settings reloaded");
}

}  // namespace skyrelay
