/*
 * Runs an HTTPS server on the loopback address inside the test process, which keeps the requests
 * it reads and replies with answers a test has queued. One thread accepts connections and gives
 * each its own thread, which does the TLS handshake, parses requests, records them and takes the
 * next queued answer, or a plain 200 when none is left. Queue and records are shared under one
 * mutex, so connections draw answers in order of arrival. An answer can carry a fault that resets,
 * stalls, cuts or slows the reply. Stopping ends the acceptor first, then the connection threads.
 */
#include "recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace telora::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Small holders so every OpenSSL object is freed on every path.

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct MethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Reports the oldest entry of this thread's OpenSSL error queue, or errno when the queue is empty.
// The queue is cleared before throwing, so a later failure is not explained by an old entry.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string message = "recording server: " + what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  } else if (errno != 0) {
    message += ": ";
    message += std::strerror(errno);
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---------------------------------------------------------------------------------------------
// The throw-away certificate authority and the server certificate it signs. Made once per test
// process: an EC P-256 key pair is cheap, but a suite creates many servers.

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "cannot generate an EC key");
  return key;
}

// The context tells OpenSSL which certificate is being built and which one signs it, as the key
// identifiers are derived from them. For a self-signed certificate both are the same.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "cannot build a certificate extension");
  // X509_add_ext stores a copy, so ours is freed whether or not the call worked, and before check
  // can throw.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "cannot add a certificate extension");
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "cannot allocate a certificate");
  X509* cert = certificate.get();
  check(X509_set_version(cert, 2) == 1, "cannot set the certificate version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "cannot set the serial number");
  // Valid from an hour ago so a slightly skewed clock still accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "cannot set notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600) != nullptr, "cannot set notAfter");
  check(X509_set_pubkey(cert, key) == 1, "cannot set the public key");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "cannot set the subject name");
  // A self-signed certificate takes its own subject as issuer, so the subject name has to be set
  // by now.
  X509* signer = issuer != nullptr ? issuer : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "cannot set the issuer name");
  // Hashes the public key, which was set above. The identifier must be in the CA before it signs
  // others, because their authority key identifier is copied from it.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    // The names clients use for this server: the loopback address and its usual host name.
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The signature covers everything set so far, so this stays the last step. X509_sign returns the
  // signature's size, hence the test for more than zero.
  check(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "cannot sign the certificate");
  return certificate;
}

// Writes a PEM file with `writer`; the directory is private (mkdtemp makes it 0700).
template <typename Writer>
void writePem(const std::string& path, Writer writer) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, ("cannot create " + path).c_str());
  bool written = writer(file);
  // Written data may still sit in the stream's buffer, so a full disk can show only at fclose. The
  // file is closed before check throws, even when the writer failed.
  bool closed = std::fclose(file) == 0;
  check(written && closed, ("cannot write " + path).c_str());
}

// One set of certificates for the whole process, made on the first call of instance and removed at
// exit. The CA's private key lives only inside the constructor, so no further certificate can be
// signed later.
class Credentials {
 public:
  static const Credentials& instance() {
    static const Credentials credentials;
    return credentials;
  }

  X509* serverCertificate() const { return serverCertificate_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }
  const std::string& caFile() const { return caFile_; }

  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

 private:
  Credentials() : owner_(getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/telora-ca-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "cannot create a directory for the certificates");
    directory_ = pattern;
    caFile_ = directory_ + "/ca.pem";
    certificateFile_ = directory_ + "/server.pem";
    keyFile_ = directory_ + "/server-key.pem";

    KeyPtr caKey = makeKey();
    // The CA comes first because the server certificate needs its name, key and key identifier.
    // Both carry the CA as issuer, so their serial numbers must differ.
    X509Ptr ca = makeCertificate(caKey.get(), "telora test CA", nullptr, nullptr, 1);
    serverKey_ = makeKey();
    serverCertificate_ = makeCertificate(serverKey_.get(), "localhost", ca.get(), caKey.get(), 2);

    writePem(caFile_, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    writePem(certificateFile_, [&](std::FILE* f) { return PEM_write_X509(f, serverCertificate_.get()) == 1; });
    writePem(keyFile_, [&](std::FILE* f) {
      return PEM_write_PrivateKey(f, serverKey_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
  }

  ~Credentials() {
    // A forked child that exits normally must not delete the files its parent still uses.
    if (getpid() != owner_) return;
    for (const std::string* file : {&caFile_, &certificateFile_, &keyFile_}) std::remove(file->c_str());
    rmdir(directory_.c_str());
  }

  pid_t owner_;
  std::string directory_, caFile_, certificateFile_, keyFile_;
  KeyPtr serverKey_;
  X509Ptr serverCertificate_;
};

// ---------------------------------------------------------------------------------------------
// A socket BIO that sends with MSG_NOSIGNAL: a client that hangs up while we write must give us
// EPIPE, not a SIGPIPE that kills the test process. Ignoring SIGPIPE process-wide instead would be
// inherited by every program a process-level test starts.

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// The retry flags are cleared first, so that a flag from an earlier call cannot make this result
// look repeatable. Only an interrupted call is marked for another try; other errors reach OpenSSL
// as failures.
int socketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(socketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent < 0 && errno == EINTR) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int socketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t received = recv(socketOf(bio), data, static_cast<std::size_t>(length), 0);
  if (received < 0 && errno == EINTR) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure. Nothing is buffered here,
// so a flush has succeeded at once; other commands are answered as unsupported.
long socketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket"));
    check(made != nullptr, "cannot create the socket BIO method");
    BIO_meth_set_write(made.get(), socketWrite);
    BIO_meth_set_read(made.get(), socketRead);
    BIO_meth_set_ctrl(made.get(), socketControl);
    return made;
  }();
  return method.get();
}

// An SSL object speaking over `fd` (which stays owned by the caller).
SslPtr attachSsl(SSL_CTX* context, int fd) {
  SslPtr ssl(SSL_new(context));
  BIO* bio = BIO_new(socketMethod());
  // Returns null instead of calling check: this runs on a connection's thread, where an uncaught
  // exception would end the process. Whichever object was made is freed, as BIO_free accepts null
  // and ssl frees itself.
  if (ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  // The SSL object takes over the BIO, used for both directions, and frees it once. The method has
  // no destroy callback, so that leaves the descriptor open for Connection to close.
  SSL_set_bio(ssl.get(), bio, bio);
  return ssl;
}

ContextPtr makeContext() {
  const Credentials& credentials = Credentials::instance();
  ContextPtr context(SSL_CTX_new(TLS_server_method()));
  check(context != nullptr, "cannot create the TLS context");
  check(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1, "cannot set the TLS version");
  check(SSL_CTX_use_certificate(context.get(), credentials.serverCertificate()) == 1,
        "cannot use the server certificate");
  check(SSL_CTX_use_PrivateKey(context.get(), credentials.serverKey()) == 1, "cannot use the server key");
  static const unsigned char sessionContext[] = "telora-recording-server";
  SSL_CTX_set_session_id_context(context.get(), sessionContext, sizeof sessionContext - 1);
  return context;
}

// ---------------------------------------------------------------------------------------------
// HTTP text helpers.

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  const char* blanks = " \t";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The value of header line `line` if its name is `name`.
std::optional<std::string> headerValue(const std::string& line, const std::string& name) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos || !equalsIgnoringCase(trim(line.substr(0, colon)), name)) return std::nullopt;
  return trim(std::string_view(line).substr(colon + 1));
}

// True when the comma-separated list `list` holds `token` (letter case ignored).
bool hasToken(const std::string& list, std::string_view token) {
  std::size_t start = 0;
  // The bound includes size() so that an empty last element is still looked at; substr accepts
  // that position. For "keep-alive, close" the first round compares keep-alive and the second,
  // with its blank trimmed, close.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::size_t end = comma == std::string::npos ? list.size() : comma;
    if (equalsIgnoringCase(trim(std::string_view(list).substr(start, end - start)), token)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// A 1xx or 204 answer never has a body, and must not announce one with Content-Length.
bool statusForbidsBody(int status) { return (status >= 100 && status < 200) || status == 204; }

std::string hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// The answer as it goes on the wire: the head, then the body pieces (one per chunk when chunked).
struct WireAnswer {
  std::string head;
  std::vector<std::string> body;
};

std::vector<std::string> chunkedPieces(const std::string& body, std::size_t chunkSize) {
  std::vector<std::string> pieces;
  // Size 0 means the whole body as one chunk; the step is kept at 1 or more so the loop advances.
  // A body abcdefg with size 3 becomes chunks of 3, 3 and 1 bytes.
  std::size_t step = chunkSize == 0 ? std::max<std::size_t>(body.size(), 1) : chunkSize;
  for (std::size_t at = 0; at < body.size(); at += step) {
    std::string chunk = body.substr(at, step);
    pieces.push_back(hex(chunk.size()) + "\r\n" + chunk + "\r\n");
  }
  pieces.push_back("0\r\n\r\n");
  return pieces;
}

bool namesHeader(const Answer& answer, const std::string& name) {
  return std::any_of(answer.headers.begin(), answer.headers.end(),
                     [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
}

// Turns a scripted answer into wire text. For a HEAD request the head is the same as for GET,
// length included, but no body follows.
WireAnswer encode(const Answer& answer, bool headRequest, bool closing) {
  WireAnswer wire;
  wire.head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) wire.head += name + ": " + value + "\r\n";
  bool bodyless = statusForbidsBody(answer.status);
  if (answer.chunked && !bodyless) {
    wire.head += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless && !namesHeader(answer, "Content-Length")) {
    // A test may script its own (wrong) Content-Length; otherwise announce the exact size.
    wire.head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  if (closing) wire.head += "Connection: close\r\n";
  wire.head += "\r\n";
  if (bodyless || headRequest) return wire;
  if (answer.chunked) {
    wire.body = chunkedPieces(answer.body, answer.chunk_size);
  } else if (!answer.body.empty()) {
    wire.body.push_back(answer.body);
  }
  return wire;
}

// ---------------------------------------------------------------------------------------------
// Reading a request over TLS.

constexpr std::size_t maxLineLength = 1 << 20;
constexpr std::size_t maxBodyLength = std::size_t{256} << 20;

// SSL_read may return more than line or bytes was asked for. The surplus stays in buffer_ for the
// next call, so one reader has to serve a connection for its whole life.
class TlsReader {
 public:
  explicit TlsReader(SSL* ssl) : ssl_(ssl) {}

  // One line without its line break; false when the peer is gone or the line is absurdly long.
  bool line(std::string& out) {
    std::size_t searched = 0;
    for (;;) {
      std::size_t end = buffer_.find('\n', searched);
      if (end != std::string::npos) {
        // Takes both CR LF and a bare LF as line break; the test for end above 0 protects the look
        // back when the line is empty.
        out.assign(buffer_, 0, end > 0 && buffer_[end - 1] == '\r' ? end - 1 : end);
        buffer_.erase(0, end + 1);
        return true;
      }
      searched = buffer_.size();
      if (buffer_.size() > maxLineLength || !fill()) return false;
    }
  }

  // Exactly `count` bytes appended to `out`.
  bool bytes(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

  // Reads and drops whatever arrives until the peer hangs up or the socket is shut down.
  void drain() {
    while (fill()) buffer_.clear();
  }

 private:
  // False covers an orderly close, an error and the shutdown done by stop; callers treat them
  // alike. 16384 bytes hold the largest plaintext record of TLS.
  bool fill() {
    char chunk[16384];
    int received = SSL_read(ssl_, chunk, sizeof chunk);
    if (received <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(received));
    return true;
  }

  SSL* ssl_;
  std::string buffer_;
};

bool writeAll(SSL* ssl, std::string_view data) {
  if (data.empty()) return true;
  // SSL_write without partial-write mode either writes all of it or fails.
  return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
}

bool parseSize(const std::string& text, int base, std::size_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  // strtoull would accept a minus sign and wrap the number round, so it is refused. errno shows
  // overflow, and the end pointer shows leftovers: 1a is 26 in base 16 but fails in base 10.
  if (errno != 0 || *end != '\0' || text[0] == '-' || parsed > maxBodyLength) return false;
  value = static_cast<std::size_t>(parsed);
  return true;
}

bool readChunkedBody(TlsReader& reader, std::string& body) {
  for (;;) {
    std::string sizeLine;
    if (!reader.line(sizeLine)) return false;
    std::size_t size = 0;
    // Chunk extensions after ';' carry nothing we record.
    if (!parseSize(trim(sizeLine.substr(0, sizeLine.find(';'))), 16, size)) return false;
    if (size == 0) break;
    // Both numbers are at most maxBodyLength, so the sum cannot overflow. The total is checked
    // before the chunk is read.
    if (body.size() + size > maxBodyLength || !reader.bytes(size, body)) return false;
    std::string lineEnd;
    // The line break after the data must follow directly; anything else means size and data
    // disagree.
    if (!reader.line(lineEnd) || !lineEnd.empty()) return false;
  }
  // Trailer lines up to the blank line that ends the message.
  std::string trailer;
  do {
    if (!reader.line(trailer)) return false;
  } while (!trailer.empty());
  return true;
}

struct Incoming {
  RecordedRequest request;
  // Kept apart from the request because serveRequests moves that into the record and needs this
  // flag afterwards.
  bool clientCloses = false;
};

// Reads one whole request; false when the peer is gone or sent something that is not HTTP.
bool readRequest(SSL* ssl, TlsReader& reader, Incoming& incoming) {
  RecordedRequest& request = incoming.request;
  std::string requestLine;
  do {  // tolerate stray blank lines between requests
    if (!reader.line(requestLine)) return false;
  } while (requestLine.empty());
  // The target is what lies between the first and the last space, so one with a stray blank is
  // still recorded. In "GET /x HTTP/1.1" they are at 3 and 6, which leaves 2 characters from
  // position 4. One space or none is refused.
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  std::string version = requestLine.substr(lastSpace + 1);

  for (;;) {
    std::string line;
    if (!reader.line(line)) return false;
    if (line.empty()) break;
    request.headers.push_back(std::move(line));
  }

  std::string connection = request.header("Connection");
  incoming.clientCloses = version == "HTTP/1.0" ? !hasToken(connection, "keep-alive") : hasToken(connection, "close");
  // Such a client holds back its body until told to go on, so the interim answer has to leave
  // before the body is read.
  if (equalsIgnoringCase(request.header("Expect"), "100-continue") && !writeAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  // Chunked coding is looked at first and wins over a Content-Length. With neither header the
  // request has no body.
  if (hasToken(request.header("Transfer-Encoding"), "chunked")) return readChunkedBody(reader, request.body);
  std::string length = request.header("Content-Length");
  if (length.empty()) return true;
  std::size_t size = 0;
  return parseSize(length, 10, size) && reader.bytes(size, request.body);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string RecordedRequest::header(const std::string& name) const {
  for (const std::string& line : headers) {
    if (auto value = headerValue(line, name)) return *value;
  }
  return "";
}

namespace {

Answer withContentType(int status, const char* content_type, std::string body) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", content_type);
  answer.body = std::move(body);
  return answer;
}

}  // namespace

Answer Answer::json(int status, std::string body) {
  return withContentType(status, "application/json", std::move(body));
}

Answer Answer::text(int status, std::string body) { return withContentType(status, "text/plain", std::move(body)); }

Answer Answer::redirect(int status, std::string location) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// One accepted TCP connection. The socket is closed only under `mutex`, so the destructor can shut
// it down from another thread without racing a close (and a reuse of the descriptor number).
struct Connection {
  std::mutex mutex;
  int fd = -1;
  std::size_t number = 0;
  std::thread thread;

  // Wakes a connection thread blocked in a read or write but leaves the descriptor open, since
  // that thread closes it itself.
  void shutdownSocket() {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Closes the socket; with `reset` the peer gets a RST instead of an orderly end.
  void closeSocket(bool reset) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd < 0) return;
    if (reset) {
      // Lingering switched on with a time of zero makes close drop unsent data and send the RST.
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    fd = -1;
  }
};

struct RecordingServer::Impl {
  ContextPtr context;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  // Atomic because the acceptor and connection threads read it without taking the mutex.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::deque<Answer> answers;
  std::size_t accepted = 0;
  // Entries stay until the server goes. They are held by pointer because each thread keeps a
  // reference to its Connection, which must not move when the vector grows.
  std::vector<std::unique_ptr<Connection>> connections;

  void listen() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener >= 0, "cannot create the listening socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, read back below with getsockname, so several servers
    // can run side by side.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    check(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "cannot bind");
    check(::listen(listener, 64) == 0, "cannot listen");
    check(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0, "cannot read the port");
    port = ntohs(address.sin_port);
  }

  void acceptLoop() {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Tested before the result of accept4: stop sets the flag and then wakes this call, and a
      // client that slipped in meanwhile is closed unserved.
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      // Answers are written in pieces (head, then body or chunks); without this every request
      // would wait for the client's delayed acknowledgement.
      int noDelay = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      // Held while the thread starts, and record needs the same mutex, so a connection is counted
      // and listed before its first request appears.
      std::lock_guard<std::mutex> lock(mutex);
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      connection->number = ++accepted;
      Connection* raw = connection.get();
      connection->thread = std::thread([this, raw] { serve(*raw); });
      connections.push_back(std::move(connection));
    }
  }

  // Records a whole request and takes the answer scripted for it.
  Answer record(RecordedRequest request) {
    // Recording and taking the answer happen under one lock, so the order of requests is the order
    // of answers even across connections.
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(std::move(request));
    recorded.notify_all();
    if (answers.empty()) return Answer::json(200, "{}");
    Answer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  void serve(Connection& connection) {
    bool reset = false;
    // ssl lives only as long as this if statement, so it is freed before the socket is closed. A
    // failed handshake has already been counted as a connection but records no request.
    if (SslPtr ssl = attachSsl(context.get(), connection.fd); ssl != nullptr && SSL_accept(ssl.get()) == 1) {
      reset = serveRequests(ssl.get(), connection.number);
    }
    ERR_clear_error();
    connection.closeSocket(reset);
  }

  // Answers requests until the connection ends; true when it must end with a reset.
  bool serveRequests(SSL* ssl, std::size_t number) {
    TlsReader reader(ssl);
    while (!stopping) {
      Incoming incoming;
      incoming.request.connection = number;
      if (!readRequest(ssl, reader, incoming)) return false;
      bool headRequest = incoming.request.method == "HEAD";
      Answer answer = record(std::move(incoming.request));
      switch (answer.fault) {
        case Fault::Reset:
          return true;
        case Fault::NoAnswer:
          // Keeps the connection open and silent, so the client runs into its own time limit. The
          // wait ends when the client hangs up or stop shuts the socket down.
          reader.drain();
          return false;
        case Fault::StallMidBody:
          sendHalf(ssl, answer, headRequest);
          reader.drain();
          return false;
        case Fault::CutMidBody:
          sendHalf(ssl, answer, headRequest);
          // Ends TLS properly, so the client sees a clean end with fewer bytes than announced,
          // unlike the stall above.
          SSL_shutdown(ssl);
          return false;
        case Fault::Trickle:
          trickle(ssl, answer, headRequest);
          return false;
        case Fault::None:
          break;
      }
      bool closing = answer.close || incoming.clientCloses;
      if (!sendAnswer(ssl, encode(answer, headRequest, closing)) || closing) {
        SSL_shutdown(ssl);
        return false;
      }
    }
    return false;
  }

  static bool sendAnswer(SSL* ssl, const WireAnswer& wire) {
    if (!writeAll(ssl, wire.head)) return false;
    for (const std::string& piece : wire.body) {
      if (!writeAll(ssl, piece)) return false;
    }
    return true;
  }

  // The head and the first half of the body.
  static void sendHalf(SSL* ssl, Answer answer, bool headRequest) {
    // Half of an empty body is the whole of it; give the client something to wait for.
    if (answer.body.empty()) answer.body = std::string(64, 'x');
    // The head does not announce the close, so only the length or the missing last chunk shows the
    // client that the body is incomplete.
    WireAnswer wire = encode(answer, headRequest, false);
    std::string body;
    for (const std::string& piece : wire.body) body += piece;
    writeAll(ssl, wire.head);
    // Half of the wire bytes, chunk framing included: of a plain 10-byte body 5 are sent. Failed
    // writes are ignored, as the callers end the connection in either case.
    writeAll(ssl, std::string_view(body).substr(0, body.size() / 2));
  }

  // The head, then the body byte by byte until it is sent, the client hangs up or the server stops.
  void trickle(SSL* ssl, const Answer& answer, bool headRequest) {
    WireAnswer wire = encode(answer, headRequest, true);
    std::string body;
    for (const std::string& piece : wire.body) body += piece;
    if (!writeAll(ssl, wire.head)) return;
    // The flag is tested before each byte, so a long body does not hold up stop for more than
    // about one interval.
    for (std::size_t at = 0; at < body.size() && !stopping; ++at) {
      std::this_thread::sleep_for(answer.interval);
      if (!writeAll(ssl, std::string_view(body).substr(at, 1))) return;
    }
    SSL_shutdown(ssl);
  }

  ~Impl() {
    if (listener >= 0) ::close(listener);  // only when the constructor failed half-way
  }

  void stop() {
    stopping = true;
    // Wakes the acceptor out of accept4. The listener is closed only after the join, so its number
    // cannot be reused while that thread may still call accept4 on it.
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
    // No new connection can appear now that the acceptor is gone.
    for (auto& connection : connections) connection->shutdownSocket();
    // A second loop, so that all sockets are shut down before the first wait. The mutex is not
    // held, because a thread inside record needs it to finish.
    for (auto& connection : connections) {
      if (connection->thread.joinable()) connection->thread.join();
    }
  }
};

// The context and the port are ready before the acceptor starts. If a step throws, this object's
// destructor does not run and Impl's destructor closes the listener.
RecordingServer::RecordingServer() : impl_(std::make_unique<Impl>()) {
  impl_->context = makeContext();
  impl_->listen();
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

RecordingServer::~RecordingServer() { impl_->stop(); }

std::uint16_t RecordingServer::port() const { return impl_->port; }

std::string RecordingServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string RecordingServer::caFile() const { return Credentials::instance().caFile(); }

void RecordingServer::push(Answer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answers.push_back(std::move(answer));
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

// Queued answers and the connection count stay; waitForRequests counts from zero again.
void RecordingServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t RecordingServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

// Returns at once when enough requests are already recorded, and false when time runs out first.
// The mutex is released while waiting, so record can go on.
bool RecordingServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace telora::testing
