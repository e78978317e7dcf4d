// A recording HTTPS server for tests: it listens on an ephemeral loopback port, records every raw
// request it receives and plays scripted answers, faults included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telora::testing {

// One request as it arrived on the wire.
struct RecordedRequest {
  std::string method;                // "GET", "POST", ...
  std::string target;                // the request target as sent, e.g. "/v1/devices?x=1"
  std::vector<std::string> headers;  // raw header lines in arrival order, without the line break
  std::string body;                  // the body (Content-Length or chunked, decoded)
  std::size_t connection = 0;        // 1-based number of the accepted connection it came on

  // The value of the first header with this name (name compared without letter case), or "".
  std::string header(const std::string& name) const;
};

// How an answer misbehaves.
enum class Fault {
  None,          // a well-formed answer
  NoAnswer,      // read the request, then send nothing and keep the connection open
  StallMidBody,  // send the status line, the headers and half of the body, then nothing more
  Reset,         // read the request, then reset the connection (RST, no answer)
  CutMidBody,    // send the status line, the headers and half of the body, then close the connection
  Trickle,       // send the status line and the headers, then the body one byte per `interval`
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines, in this order
  std::string body;                                          // may hold zero bytes
  bool chunked = false;                                      // send the body with "Transfer-Encoding: chunked"
  std::size_t chunk_size = 0;  // size of each chunk when chunked; 0 sends the body as one chunk
  bool close = false;          // send "Connection: close" and close after the answer
  Fault fault = Fault::None;
  std::chrono::milliseconds interval{100};  // pause between the bytes of a Fault::Trickle body

  // A JSON answer: "Content-Type: application/json" and the given body.
  static Answer json(int status, std::string body);
  // A plain-text answer.
  static Answer text(int status, std::string body);
  // A redirect to `location` (an absolute URL or a path on this server).
  static Answer redirect(int status, std::string location);
};

class RecordingServer {
 public:
  // Starts listening on 127.0.0.1 with a throw-away certificate. Throws std::runtime_error on failure.
  RecordingServer();
  // Stops the server, closes every connection and joins its threads.
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>": the host part of a URL for this server (the certificate names that address).
  std::string host() const;
  // Path of the PEM file of the CA that signed the server's certificate.
  std::string caFile() const;

  // Queues an answer. Answers are played in the order queued, one per request; when the queue is
  // empty a request gets 200 with the JSON body "{}".
  void push(Answer answer);
  // All requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Forgets the recorded requests (connection count and queued answers stay).
  void clearRequests();
  // Number of TCP connections accepted so far.
  std::size_t connections() const;
  // Waits until at least `count` requests have been recorded; false on timeout.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telora::testing
