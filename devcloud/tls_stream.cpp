#include "tls_stream.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

namespace devcloud {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What one receive() takes at most before the request is framed again, so a fast sender's body is looked
// at as it comes and a connection is not read past a refusal.
constexpr std::size_t kReadBudget = 256 * 1024;
// A buffer smaller than this is kept between requests; a larger one goes back.
constexpr std::size_t kKeptBuffer = 2048;

}  // namespace

TlsStream::TlsStream(SSL* ssl, const StreamLimits& limits)
    : ssl_(ssl), limits_(limits), framer_(limits.maxHead, limits.maxBody), started_(Clock::now()) {}

TlsStream::Progress TlsStream::waitAfter(int error) {
  if (error == SSL_ERROR_WANT_READ) return Progress::WantRead;
  if (error == SSL_ERROR_WANT_WRITE) return Progress::WantWrite;
  failed_ = true;
  return Progress::Failed;
}

TlsStream::Progress TlsStream::handshake() {
  if (secured_) return Progress::Done;
  ERR_clear_error();
  const int result = SSL_accept(ssl_);
  if (result == 1) {
    secured_ = true;
    idleSince_ = Clock::now();
    return Progress::Done;
  }
  return waitAfter(SSL_get_error(ssl_, result));
}

TlsStream::Progress TlsStream::receive() {
  if (failed_) return Progress::Failed;
  if (ended_) return Progress::Ended;
  // Decrypted into the thread's buffer and kept only as far as a request needs: a connection waiting
  // between requests keeps no buffer of that size.
  thread_local char chunk[kReadChunk];
  std::size_t taken = 0;
  Progress progress = Progress::WantRead;
  while (taken < kReadBudget && request().state == Framing::State::Incomplete) {
    ERR_clear_error();
    const int got = SSL_read(ssl_, chunk, static_cast<int>(sizeof chunk));
    if (got <= 0) {
      const int error = SSL_get_error(ssl_, got);
      // A peer that closes (with close_notify or without) has ended; what it sent before still counts.
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ended_ = true;
        return taken > 0 ? Progress::Done : Progress::Ended;
      }
      const Progress wait = waitAfter(error);
      return taken > 0 && wait != Progress::Failed ? Progress::Done : wait;
    }
    if (input_.empty()) started_ = Clock::now();
    input_.append(chunk, static_cast<std::size_t>(got));
    taken += static_cast<std::size_t>(got);
    progress = Progress::Done;
    const bool hadHead = request().headEnd > 0;
    framer_.frame(input_);
    if (!hadHead && request().headEnd > 0) headArrived_ = Clock::now();
  }
  return progress;
}

void TlsStream::finishRequest() {
  input_.erase(0, request().end);
  framer_.reset();
  started_ = Clock::now();
  if (input_.empty()) {
    if (input_.capacity() > kKeptBuffer) std::string().swap(input_);
    return;
  }
  // A pipelined request came with this one: frame what is here of it.
  framer_.frame(input_);
  if (request().headEnd > 0) headArrived_ = started_;
}

TlsStream::Progress TlsStream::send() {
  if (failed_) return Progress::Failed;
  if (!outputPending()) return Progress::Done;
  if (!holding_) {
    holding_ = true;
    answering_ = Clock::now();
  }
  while (sent_ < output_.size()) {
    ERR_clear_error();
    const int put = SSL_write(ssl_, output_.data() + sent_,
                              static_cast<int>(std::min<std::size_t>(output_.size() - sent_, INT_MAX)));
    if (put <= 0) return waitAfter(SSL_get_error(ssl_, put));
    sent_ += static_cast<std::size_t>(put);
  }
  output_.clear();
  sent_ = 0;
  holding_ = false;
  if (output_.capacity() > kKeptBuffer) std::string().swap(output_);
  idleSince_ = Clock::now();
  return Progress::Done;
}

Clock::time_point TlsStream::deadline() const {
  if (!secured_) return started_ + limits_.handshake;
  if (outputPending()) return answering_ + limits_.answer;
  if (!input_.empty()) return request().headEnd > 0 ? headArrived_ + limits_.body : started_ + limits_.head;
  return idleSince_ + limits_.idle;
}

void TlsStream::sayGoodbye() {
  if (!secured_ || failed_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
}

void TlsStream::releaseBuffers() {
  if (input_.empty()) std::string().swap(input_);
  if (!outputPending()) std::string().swap(output_);
}

}  // namespace devcloud
