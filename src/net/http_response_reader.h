#pragma once
// Turns the bytes of one HTTP/1.1 answer into an HttpResponse: status line, header lines (names
// in canonical form, folded lines joined), then a body framed by Content-Length, by chunks or by
// the end of the connection. Interim 1xx answers are skipped. With a body limit the read stops
// at the limit: a body that goes on past it is marked truncated, and one that may go on (no
// announced length) is also stopped there rather than waited for.
//
// It does no I/O: the caller feeds what it reads and ends the stream when the peer closes, so
// the same code is driven by the client and by the fuzz target.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vorta::net {

class ResponseReader {
 public:
  // head: the answer to a HEAD request, which has no body whatever its header says.
  ResponseReader(bool head, std::optional<std::size_t> bodyLimit);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Parses what it can of data and says how many bytes it used; the rest must be fed again
  // with what follows. Feeding after Done uses nothing. An error means a malformed answer.
  Result<std::size_t> Feed(std::string_view data);
  // The peer closed the connection: ends a body that runs until the close; an error when the
  // answer is incomplete.
  Result<void> FeedEnd();

  // The final (non-1xx) header block arrived whole.
  bool HeaderDone() const;
  // The whole answer arrived, or the read stopped at the body limit.
  bool Done() const;
  // Done with the whole answer, and the connection may carry another request.
  bool KeepAlive() const;

  // The answer so far; its header map is filled once the header block is done.
  HttpResponse& Response();

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  bool head_;
  std::optional<std::size_t> limit_;
  HttpResponse resp_;
  bool headerDone_ = false;
  bool stopped_ = false;  // the body limit ended the read

  void startAnswer();
};

}  // namespace vorta::net
