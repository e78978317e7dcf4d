// The TLS stream of devcloud's connections over a socket pair: the deadline of each step a connection is
// in, the head-size limit, and an answer the peer does not take held without waiting.
#include "tls_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace devcloud {
namespace {

using std::chrono::milliseconds;

// The limits lie a second apart so that expectDeadlineIn, which accepts a window of half a second,
// can tell the steps apart: for the head it accepts more than 1500 ms and up to 2000 ms, which
// neither the handshake's 1000 nor the body's 3000 meets.
StreamLimits shortLimits() {
  StreamLimits limits;
  limits.handshake = milliseconds(1000);
  limits.head = milliseconds(2000);
  limits.body = milliseconds(3000);
  limits.answer = milliseconds(4000);
  limits.idle = milliseconds(5000);
  limits.maxHead = 1024;
  limits.maxBody = 4096;
  return limits;
}

// A server context with a throw-away self-signed certificate.
SSL_CTX* serverContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("stream test"), -1, -1, 0);
  // An issuer equal to the subject makes the certificate self-signed. The signature comes after it
  // because it covers the fields set so far; a field changed later would invalidate it.
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // With these modes SSL_write may report part of a buffer as written, and a retry may pass the
  // remaining bytes from another address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // The context holds its own references to the certificate and the key, so these calls drop just
  // the local ones.
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // The server's end alone is non-blocking. The client's end stays blocking, so SSL_connect and
    // SSL_write there finish in one call, which is why secure() needs a thread for the client.
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    serverContext_ = serverContext();
    clientContext_ = SSL_CTX_new(TLS_client_method());
    serverSsl_ = SSL_new(serverContext_);
    SSL_set_fd(serverSsl_, fds_[0]);
    clientSsl_ = SSL_new(clientContext_);
    SSL_set_fd(clientSsl_, fds_[1]);
    stream_ = std::make_unique<TlsStream>(serverSsl_, limits_);
  }
  void TearDown() override {
    // The stream goes before the SSL object it was built on. SSL_set_fd leaves the descriptors
    // with the caller, so they are closed here, after both SSL objects are gone.
    stream_.reset();
    SSL_free(serverSsl_);
    SSL_free(clientSsl_);
    SSL_CTX_free(serverContext_);
    SSL_CTX_free(clientContext_);
    close(fds_[0]);
    close(fds_[1]);
  }

  // The client connects on a thread of its own while the stream takes its handshake step by step.
  void secure() {
    std::thread client([this] { ASSERT_EQ(SSL_connect(clientSsl_), 1); });
    for (;;) {
      const TlsStream::Progress progress = stream_->handshake();
      if (progress == TlsStream::Progress::Done) break;
      ASSERT_TRUE(progress == TlsStream::Progress::WantRead || progress == TlsStream::Progress::WantWrite);
      // Waits for the direction the handshake asked for. After a second without an event the loop
      // simply asks the stream again.
      pollfd entry{fds_[0], static_cast<short>(progress == TlsStream::Progress::WantRead ? POLLIN : POLLOUT), 0};
      ::poll(&entry, 1, 1000);
    }
    client.join();
  }
  void clientSends(const std::string& bytes) {
    ASSERT_EQ(SSL_write(clientSsl_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // Receives until the stream has taken what the client sent.
  TlsStream::Progress receiveSent() {
    pollfd entry{fds_[0], POLLIN, 0};
    ::poll(&entry, 1, 1000);
    return stream_->receive();
  }
  // The deadline's distance from now, which must be the step's limit less the moment the test took.
  static void expectDeadlineIn(const TlsStream& stream, milliseconds limit) {
    // The test's own delay can only shorten the distance, so the limit is the upper end and half a
    // second of delay is tolerated below it.
    const auto left = std::chrono::duration_cast<milliseconds>(stream.deadline() - Clock::now());
    EXPECT_LE(left, limit);
    EXPECT_GT(left, limit - milliseconds(500));
  }

  const StreamLimits limits_ = shortLimits();
  int fds_[2] = {-1, -1};
  SSL_CTX* serverContext_ = nullptr;
  SSL_CTX* clientContext_ = nullptr;
  SSL* serverSsl_ = nullptr;
  SSL* clientSsl_ = nullptr;
  std::unique_ptr<TlsStream> stream_;
};

TEST_F(TlsStreamTest, EachStepHasItsOwnDeadline) {
  EXPECT_EQ(stream_->handshake(), TlsStream::Progress::WantRead) << "a silent peer: the handshake waits";
  expectDeadlineIn(*stream_, limits_.handshake);
  // An ASSERT in a helper returns from that helper alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(secure());
  expectDeadlineIn(*stream_, limits_.idle);

  // The cut falls inside a header name, so the head has no end yet and the head's deadline must be
  // the one running.
  ASSERT_NO_FATAL_FAILURE(clientSends("POST /x HTTP/1.1\r\nHost: h\r\nContent-"));
  EXPECT_EQ(receiveSent(), TlsStream::Progress::Done);
  EXPECT_EQ(stream_->request().state, Framing::State::Incomplete);
  EXPECT_EQ(stream_->receive(), TlsStream::Progress::WantRead) << "nothing more: no wait";
  expectDeadlineIn(*stream_, limits_.head);

  // This ends the head and brings 3 of the 10 body bytes; the 7 sent next complete the request.
  ASSERT_NO_FATAL_FAILURE(clientSends("Length: 10\r\n\r\nabc"));
  EXPECT_EQ(receiveSent(), TlsStream::Progress::Done);
  EXPECT_GT(stream_->request().headEnd, 0u);
  EXPECT_EQ(stream_->request().state, Framing::State::Incomplete);
  expectDeadlineIn(*stream_, limits_.body);

  ASSERT_NO_FATAL_FAILURE(clientSends("defghij"));
  EXPECT_EQ(receiveSent(), TlsStream::Progress::Done);
  ASSERT_EQ(stream_->request().state, Framing::State::Complete);
  EXPECT_EQ(stream_->requestBytes(), "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcdefghij");

  // An answer larger than the socket takes, which the client does not read: it waits in the stream.
  stream_->finishRequest();
  // 8 MiB is more than the socket pair buffers, so send() has to stop with output left over.
  stream_->output().assign(8 << 20, 'x');
  EXPECT_EQ(stream_->send(), TlsStream::Progress::WantWrite);
  EXPECT_TRUE(stream_->outputPending());
  expectDeadlineIn(*stream_, limits_.answer);
}

TEST_F(TlsStreamTest, HeadPastItsLimitIsRefusedWithoutItsEnd) {
  ASSERT_NO_FATAL_FAILURE(secure());
  // The request line and the header name take 27 bytes and the filler 1024, so 1051 bytes arrive
  // against a limit of 1024, with no blank line to end the head.
  ASSERT_NO_FATAL_FAILURE(clientSends("GET /x HTTP/1.1\r\nX-Filler: " + std::string(limits_.maxHead, 'f')));
  while (stream_->request().state == Framing::State::Incomplete) {
    ASSERT_EQ(receiveSent(), TlsStream::Progress::Done);
  }
  EXPECT_EQ(stream_->request().state, Framing::State::Refused);
  EXPECT_EQ(stream_->request().status, 431);
}

TEST_F(TlsStreamTest, PipelinedRequestStartsItsOwnHeadDeadline) {
  ASSERT_NO_FATAL_FAILURE(secure());
  ASSERT_NO_FATAL_FAILURE(clientSends("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n"));
  EXPECT_EQ(receiveSent(), TlsStream::Progress::Done);
  ASSERT_EQ(stream_->request().state, Framing::State::Complete);
  EXPECT_EQ(stream_->requestBytes(), "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  // Longer than the half second expectDeadlineIn tolerates: a deadline counted from the arrival of
  // the second head would have at most 1400 ms left and fail, so it must start at finishRequest().
  std::this_thread::sleep_for(milliseconds(600));
  stream_->finishRequest();
  EXPECT_EQ(stream_->request().state, Framing::State::Incomplete);
  EXPECT_EQ(stream_->received(), "GET /b HTTP/1.1\r\n");
  expectDeadlineIn(*stream_, limits_.head);
}

}  // namespace
}  // namespace devcloud
