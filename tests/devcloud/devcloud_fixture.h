// The fixture of the devcloud suites: a devcloud in a temporary directory, a client built from its
// config.json, and the board's road up to a registered component.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devcloud_harness.h"

namespace devcloud_test {

extern const std::string kEmail;
extern const std::string kPassword;

// What the board's road leaves behind: the user, the account, the activated device and its component.
struct Board {
  std::string userId, userToken, accountId, usedCode, deviceId = "board-1", deviceToken, cid = "cid-temperature-1";
};

// Runs `clients` threads at once, each making `each` requests one after the other: send(index) makes the
// request numbered client * each + request and gives its status; the statuses by number.
std::vector<long> fromClientsAtOnce(int clients, int each, const std::function<long(int index)>& send);

// The values in the order of the numbers they hold.
std::vector<std::string> numerically(std::vector<std::string> values);

// Which token a request of a bad-input table carries; Stranger is the token of a user of another account.
enum class Token { None, User, Device, Bogus, Stranger };

// One request that must be refused: its status, with a message.
struct BadInput {
  const char* name;
  const char* method;
  const char* key;  // nullptr: a path no route has
  Placeholders extra;
  Token token;
  std::string body;  // "" sends none
  long status;
};

class DevcloudTest : public ::testing::Test {
 protected:
  // Starts devcloud with the extra options and reads the config.json it wrote.
  void start(const std::vector<std::string>& options = {});
  // Stops devcloud (it must exit cleanly) and starts it again on the same data.
  void restart();
  // The board's account and device placeholders, plus the extra ones.
  Placeholders at(const Board& board, Placeholders extra = {}) const;
  // Submits one reading of the board's component with its device token.
  Reply submit(const Board& board, long long on, const std::string& value);
  // A retrieval body for the board's component over a window of a minute around base_.
  std::string retrievalBody(const Board& board) const;
  // Values of the retrieved points, in order.
  std::vector<std::string> retrieve(const Board& board, const std::string& token);
  // The first row of an aggregated report of the board's device; the caller owns it.
  Json report(const Board& board);
  // Walks the road up to a registered component: user, log-in, token information, account, activation code,
  // device, activation, catalog entry, component.
  void enroll(Board& board);
  // Creates a user with the password kPassword and logs it in; fills userId and userToken.
  void signUp(Board& board, const std::string& email);
  // Sends every case with the board's placeholders and expects its status and an error message.
  void expectRefused(const Board& board, const std::vector<BadInput>& cases);
  // The answers of GET requests to the keys, one after the other: what a refused request must not change.
  std::string snapshot(const Board& board, const std::vector<const char*>& keys);

  TemporaryDirectory directory_;
  std::unique_ptr<DevcloudProcess> process_;
  std::unique_ptr<Client> client_;
  std::string strangerToken_;  // sent for Token::Stranger
  const long long base_ = static_cast<long long>(std::time(nullptr)) * 1000;
};

}  // namespace devcloud_test
