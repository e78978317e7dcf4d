// devcloud's submissions beside heavy work that is not theirs: a good client sending a submission every
// millisecond on its kept connection, its p99 (from when each was due) against its own baseline measured in
// the same run:
//   a client reading a 100,000-point window in a loop     p99 with / p99 without     target <= 2
//   64 connections posting wrong passwords                p99 with / p99 without     target <= 2
// with what the other side got done meanwhile (windows read, log-ins answered 401 and 429) and the CPU
// devcloud spent.
//
// Baseline and loaded rounds alternate, short ones, so that what else the machine runs weighs on both
// sides alike; the ratio printed is that of the p99s of all the rounds of each side taken together (with
// each round's own ratio beside it).
//
//   store_load_bench [--requests N] [--interval-us U] [--points P] [--attackers A] [--rounds R]
//                    defaults 1000, 1000, 100000, 64, 8
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Board;
using bench::HttpsClient;

struct Options {
  long requests = 1000;
  long points = 100000;
  int attackers = 64;
  int rounds = 8;
  std::chrono::microseconds interval{1000};
};

Options parse(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string name = argv[index];
    const long value = std::atol(argv[index + 1]);
    if (value <= 0) bench::fail("a positive number must follow " + name);
    if (name == "--requests") {
      options.requests = value;
    } else if (name == "--points") {
      options.points = value;
    } else if (name == "--interval-us") {
      options.interval = std::chrono::microseconds(value);
    } else if (name == "--rounds") {
      options.rounds = static_cast<int>(value);
    } else if (name == "--attackers") {
      options.attackers = static_cast<int>(value);
    } else {
      bench::fail("unknown option " + name);
    }
  }
  return options;
}

// The good client: `requests` submissions on one kept connection, one every `interval` as a board fleet
// sends them, not as fast as the answers come (a client that waits for each answer before the next would
// see one slow answer where a stall holds up every submission due meanwhile). Each latency is counted from
// the moment its submission was due, so waiting behind a stalled one counts too.
std::vector<double> submissions(const bench::DevcloudServer& devcloud, const Board& board, long requests,
                                std::chrono::microseconds interval, long long& clock) {
  HttpsClient client("https://" + devcloud.host(), devcloud.caFile());
  std::vector<double> millis;
  const auto send = [&] {
    const long long on = clock++;
    const HttpsClient::Answer answer =
        client.send("POST", board.submitPath, board.deviceToken,
                    bench::submissionBody(devcloud.accountId(), board, on, std::to_string(20 + on % 10)));
    if (answer.status != 201) {
      bench::fail("a submission answered " + std::to_string(answer.status) + ": " + answer.body);
    }
  };
  for (int warm = 0; warm < 20; ++warm) send();  // the handshake and the first pages
  const auto start = std::chrono::steady_clock::now();
  for (long index = 0; index < requests; ++index) {
    const auto due = start + interval * index;
    std::this_thread::sleep_until(due);
    send();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
  }
  return millis;
}

// Stores `points` readings of the board, 1,000 a submission, a millisecond apart from `from`.
void storeWindow(const bench::DevcloudServer& devcloud, const Board& board, long points, long long from) {
  HttpsClient client("https://" + devcloud.host(), devcloud.caFile());
  for (long done = 0; done < points;) {
    std::string body = "{\"on\":" + std::to_string(from) + ",\"accountId\":\"" + devcloud.accountId() + "\",\"data\":[";
    for (long index = 0; index < 1000 && done < points; ++index, ++done) {
      if (index > 0) body += ",";
      body += "{\"componentId\":\"" + board.cid + "\",\"on\":" + std::to_string(from + done) + ",\"value\":\"" +
              std::to_string(done % 40) + "\"}";
    }
    client.expect(201, "POST", board.submitPath, board.deviceToken, body + "]}");
  }
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures figures(std::vector<double> millis) {
  return {bench::percentile(millis, 0.5), bench::percentile(millis, 0.99)};
}

}  // namespace

// A baseline round and a round beside the load, `rounds` times, one after the other: the p99 of all the
// rounds beside the load against that of all the baseline rounds, with each pair's own ratio.
struct Pairs {
  std::vector<double> ratios;
  std::vector<double> with, baseline;  // every latency of each side
  void add(const std::vector<double>& loaded, const std::vector<double>& quiet) {
    ratios.push_back(figures(loaded).p99 / figures(quiet).p99);
    with.insert(with.end(), loaded.begin(), loaded.end());
    baseline.insert(baseline.end(), quiet.begin(), quiet.end());
  }
  void print(const char* name, const std::string& beside) {
    std::string each;
    for (double ratio : ratios) {
      char text[16];
      std::snprintf(text, sizeof text, " %.2f", ratio);
      each += text;
    }
    const Figures loaded = figures(with);
    const Figures quiet = figures(baseline);
    std::printf(
        "%-34s p99 %7.3f ms  baseline p99 %7.3f ms  ratio %5.2f  (target <= 2)\n"
        "%-34s p50 %7.3f ms  baseline p50 %7.3f ms; each round's p99 ratio:%s\n"
        "%-34s %s\n",
        name, loaded.p99, quiet.p99, loaded.p99 / quiet.p99, "", loaded.p50, quiet.p50, each.c_str(), "",
        beside.c_str());
  }
};

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  bench::raiseFileLimit();
  bench::ScratchDirectory directory;
  bench::DevcloudServer devcloud(directory.path());
  const std::vector<Board> boards = bench::enrollBoards(devcloud, 2);
  const Board& good = boards[0];
  const Board& stored = boards[1];
  const long long windowStart = bench::nowMillis() - 10LL * 24 * 3600 * 1000;
  storeWindow(devcloud, stored, options.points, windowStart);
  HttpsClient setup("https://" + devcloud.host(), devcloud.caFile());
  const std::string login = std::string("{\"username\":\"") + bench::DevcloudServer::kEmail + "\",\"password\":\"" +
                            bench::DevcloudServer::kPassword + "\"}";
  const std::string userToken =
      bench::member(setup.expect(200, "POST", "/v1/api/auth/token", "", login).get(), "token");
  long long clock = bench::nowMillis();
  const std::string search = "/v1/api/accounts/" + devcloud.accountId() + "/data/search";
  const std::string window = "{\"from\":" + std::to_string(windowStart) +
                             ",\"to\":" + std::to_string(windowStart + options.points) +
                             ",\"targetFilter\":{\"deviceList\":[\"" + stored.deviceId +
                             "\"]},\"metrics\":[{\"id\":\"" + stored.cid + "\",\"op\":\"none\"}]}";

  Pairs reading, attacked;
  std::atomic<long> windows{0};
  std::atomic<long> refused{0}, hashed{0}, other{0};
  double attackCores = 0;
  for (int round = 0; round < options.rounds; ++round) {
    // A baseline, then a reader of the whole window in a loop beside the submissions.
    const std::vector<double> quiet = submissions(devcloud, good, options.requests, options.interval, clock);
    std::atomic<bool> done{false};
    const long windowsBefore = windows;
    std::thread reader([&] {
      HttpsClient client("https://" + devcloud.host(), devcloud.caFile());
      while (!done) {
        const HttpsClient::Answer answer = client.send("POST", search, userToken, window);
        if (answer.status != 200) bench::fail("the window answered " + std::to_string(answer.status));
        if (answer.body.find("\"rowCount\":" + std::to_string(options.points)) == std::string::npos) {
          bench::fail("the window does not hold every point");
        }
        ++windows;
      }
    });
    // The reader is well into its first window before the clock starts.
    while (windows == windowsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reading.add(submissions(devcloud, good, options.requests, options.interval, clock), quiet);
    done = true;
    reader.join();

    // A baseline again, then the crowd of wrong passwords.
    const std::vector<double> quietAgain = submissions(devcloud, good, options.requests, options.interval, clock);
    done = false;
    std::vector<std::thread> attackers;
    for (int index = 0; index < options.attackers; ++index) {
      attackers.emplace_back([&, index] {
        HttpsClient client("https://" + devcloud.host(), devcloud.caFile());
        const std::string guess = "{\"username\":\"" +
                                  std::string(index % 2 ? bench::DevcloudServer::kEmail : "x@y.z") +
                                  "\",\"password\":\"guess-" + std::to_string(index) + "\"}";
        while (!done) {
          const long status = client.send("POST", "/v1/api/auth/token", "", guess).status;
          (status == 429 ? refused : status == 401 ? hashed : other)++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bench::ProcessUse before = bench::processUse(devcloud.process().pid());
    const auto start = std::chrono::steady_clock::now();
    attacked.add(submissions(devcloud, good, options.requests, options.interval, clock), quietAgain);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::ProcessUse after = bench::processUse(devcloud.process().pid());
    attackCores = (after.cpuSeconds - before.cpuSeconds) / seconds;
    done = true;
    for (std::thread& attacker : attackers) attacker.join();
  }

  double load[1] = {0};
  if (::getloadavg(load, 1) < 1) load[0] = -1;
  std::printf(
      "devcloud: %ld submissions a round, one every %lld us on one kept connection, %d rounds, a window of %ld "
      "points; load average %.1f\n",
      options.requests, static_cast<long long>(options.interval.count()), options.rounds, options.points,
      load[0]);
  reading.print("beside a 100,000-point window read", std::to_string(windows.load()) + " windows read in all");
  char attack[200];
  std::snprintf(attack, sizeof attack,
                "%d attackers: %ld answered 429, %ld 401 (hashed), %ld other in all; devcloud %.2f cores in the "
                "last round",
                options.attackers, refused.load(), hashed.load(), other.load(), attackCores);
  attacked.print("beside wrong passwords", attack);
  return 0;
}
