// One TLS connection of devcloud's server, driven without ever waiting: each call does what the bytes that
// have arrived (or the room the peer's window leaves) allow, and says what it waits for next. It frames the
// requests it receives, holds the answers the peer has not taken yet, and knows by when the step the
// connection is in must be over.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "framing.h"

namespace devcloud {

using Clock = std::chrono::steady_clock;

// How long each step of a connection may take, and the sizes a request may have.
struct StreamLimits {
  std::chrono::milliseconds handshake{5000};  // the TLS handshake, from the connection's start
  std::chrono::milliseconds head{5000};       // from the first byte of a request to the end of its head
  std::chrono::milliseconds body{30000};      // the body, once the head has arrived
  std::chrono::milliseconds answer{30000};    // the peer taking one answer
  std::chrono::milliseconds idle{60000};      // waiting for the next request
  std::size_t maxHead = 64 * 1024;
  std::size_t maxBody = 1 << 20;
};

class TlsStream {
 public:
  // What a call got done, or what it waits for.
  enum class Progress { Done, WantRead, WantWrite, Ended, Failed };

  // Takes the TLS session over a non-blocking socket, both owned by the caller; the handshake's deadline
  // starts now.
  TlsStream(SSL* ssl, const StreamLimits& limits);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of the handshake, as far as the bytes that have arrived take it.
  Progress handshake();
  bool secured() const { return secured_; }

  // Reads what has arrived and frames the request at the front: Done when bytes came or a request is
  // framed, WantRead when nothing more is there, Ended when the peer closed, Failed on a broken connection.
  Progress receive();
  // The front request, as far as it has come.
  const Framing& request() const { return framer_.framing(); }
  // The bytes of the front request, once complete.
  std::string_view requestBytes() const { return std::string_view(input_).substr(0, framer_.framing().end); }
  // The bytes received of the front request so far (the head at least, once framed).
  std::string_view received() const { return input_; }
  // Takes the front request off the input: the next request's head deadline starts now.
  void finishRequest();
  // True when no byte of a next request is here.
  bool inputEmpty() const { return input_.empty(); }
  // True when OpenSSL holds decrypted bytes not yet received (the socket then does not signal them).
  bool inputPending() const { return SSL_has_pending(ssl_) == 1; }

  // Where answers are written; they leave at send().
  std::string& output() { return output_; }
  // Writes what the peer takes of the answers without waiting: Done when all is out.
  Progress send();
  bool outputPending() const { return sent_ < output_.size(); }

  // By when the step the connection is in must be over: the handshake, an answer the peer has not taken,
  // a request's head or body, or the wait for the next request.
  Clock::time_point deadline() const;
  // Sends close_notify when that needs no waiting.
  void sayGoodbye();
  // Gives back the buffers a connection between requests does not need.
  void releaseBuffers();

 private:
  Progress waitAfter(int error);

  SSL* const ssl_;
  const StreamLimits& limits_;
  RequestFramer framer_;
  std::string input_;
  std::string output_;
  std::size_t sent_ = 0;
  bool secured_ = false;
  bool failed_ = false;
  bool ended_ = false;    // the peer closed its side
  bool holding_ = false;  // an answer is out in part
  Clock::time_point started_;      // the connection, then the request at the front
  Clock::time_point headArrived_;  // the front request's head
  Clock::time_point answering_;    // the oldest answer not yet taken
  Clock::time_point idleSince_;
};

}  // namespace devcloud
