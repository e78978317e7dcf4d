// Where a request ends in the bytes a connection has received, and whether its framing can be trusted:
// the head's end, then a body by Content-Length or by chunks. A request whose length is in doubt is
// refused (and its connection closed), since the bytes after it could not be told from the next request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace devcloud {

// What is known so far of the request at the front of a connection's input.
struct Framing {
  enum class State { Incomplete, Complete, Refused };
  State state = State::Incomplete;
  int status = 0;            // of a refusal: 400, 413, 431 or 501
  const char* reason = "";   // of a refusal, for its answer
  std::size_t headEnd = 0;   // length of the head with its blank line; 0 while the head is incomplete
  std::size_t end = 0;       // length of the whole request, once complete
  bool bodyFollows = false;  // the head declares a body (a length above 0, or chunks)
  bool expectsContinue = false;  // the client waits for "100 Continue" before it sends the body
  // Lines of the request to be replaced before httplib reads it: an expectation this layer has answered,
  // a coding named in another case than httplib knows it by, trailer fields; in the order of their offsets.
  struct Edit {
    std::size_t offset;  // within the request
    std::size_t length;  // with the line break
    const char* replacement;
  };
  std::vector<Edit> edits;
  std::string method;  // from the request line, once the head is complete ("" when it did not split)
  std::string target;
};

// Frames one request after the other; each byte is looked at once however the bytes arrive.
class RequestFramer {
 public:
  RequestFramer(std::size_t maxHead, std::size_t maxBody) : maxHead_(maxHead), maxBody_(maxBody) {}

  // Looks at the bytes received so far (the front request first, the same bytes as the last call and
  // perhaps more) and says how far the request at the front has come.
  const Framing& frame(std::string_view input);
  const Framing& framing() const { return framing_; }
  // The front request has been taken off the input: the next one starts.
  void reset();

 private:
  enum class Body { None, Length, Chunked };
  enum class Chunk { SizeLine, Data, DataEnd, Trailer };

  void scanHead(std::string_view input);
  void readHead(std::string_view head);
  void scanChunks(std::string_view input);
  void refuse(int status, const char* reason);

  const std::size_t maxHead_;
  const std::size_t maxBody_;
  Framing framing_;
  std::size_t scanned_ = 0;  // bytes already looked at
  Body body_ = Body::None;
  std::size_t length_ = 0;  // a declared body length
  Chunk chunk_ = Chunk::SizeLine;
  std::size_t lineStart_ = 0;   // where the chunk line being read starts
  std::size_t remaining_ = 0;   // bytes of the current chunk still to come
  std::size_t decoded_ = 0;     // the body's bytes so far, without the chunks' framing
  std::size_t trailer_ = 0;     // bytes of trailer lines so far
  std::size_t trailerStart_ = 0;
};

}  // namespace devcloud
