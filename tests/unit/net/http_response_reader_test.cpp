/*
 * Runs ResponseReader over literal HTTP answers and checks the status, header lines, body,
 * truncation and keep-alive verdict it arrives at. The tests go through feed(), which plays the
 * socket: it cuts the text into pieces, offers the reader its unconsumed bytes together with the
 * next piece, and reports the end of the stream if the text runs out first. The outcome comes back
 * as a Read, so a test compares plain values and holds no reader.
 */
#include "net/http_response_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorta::net {
namespace {

// After an error only ok and err have been set; done, keepAlive and resp still hold their defaults
// and say nothing about the answer.
struct Read {
  bool ok = true;
  std::string err;
  bool done = false;
  bool keepAlive = false;
  HttpResponse resp;
};

// Feeds the answer in pieces of `step` bytes, as a socket would deliver it, then ends the
// stream (close) unless the reader is done first.
Read feed(std::string_view text, std::size_t step, bool head = false, std::optional<std::size_t> limit = {},
          bool close = true) {
  ResponseReader reader(head, limit);
  Read out;
  std::string pending;
  // The last piece may be shorter than step, as substr stops at the end of the text. An empty text
  // skips the loop and goes straight to FeedEnd.
  for (std::size_t pos = 0; pos < text.size() && !reader.Done(); pos += step) {
    pending.append(text.substr(pos, step));
    auto used = reader.Feed(pending);
    if (!used) {
      out.ok = false;
      out.err = used.error().Message();
      return out;
    }
    // Feed returns how many bytes it took; the rest stays in front and is offered again with the
    // next piece.
    pending.erase(0, *used);
  }
  // A body that runs to the close needs this end to become complete; an answer with bytes still
  // due turns it into an error. With close false, done can come from the fed bytes alone.
  if (close && !reader.Done()) {
    if (auto end = reader.FeedEnd(); !end) {
      out.ok = false;
      out.err = end.error().Message();
    }
  }
  out.done = reader.Done();
  out.keepAlive = reader.KeepAlive();
  out.resp = reader.Response();
  return out;
}

TEST(ResponseReader, FramingsGiveTheSameBodyInAnyPieces) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string body;
    bool keepAlive;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "hello!", true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, "to the end", false},
      {"HTTP/1.0 default close", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\n{}",
       201, "{}", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
  };
  for (const auto& tc : cases) {
    // Pieces of 1 split every CRLF and chunk-size line, 7 cuts at uneven places, and the full size
    // delivers everything in one call.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, tc.text.size()}) {
      SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(step));
      Read r = feed(tc.text, step);
      ASSERT_TRUE(r.ok) << r.err;
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.resp.status, tc.status);
      EXPECT_EQ(r.resp.body, tc.body);
      EXPECT_EQ(r.keepAlive, tc.keepAlive);
      EXPECT_FALSE(r.resp.truncated);
    }
  }
}

// The expected names show that the reader normalises case, x-multi and X-MULTI both becoming
// X-Multi, and joins a folded line to its value with one space.
TEST(ResponseReader, HeaderLinesKeepOrderDuplicatesAndFolds) {
  Read r = feed("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-multi: a\r\nX-MULTI: b\r\n"
                "X-Folded: one\r\n two\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n",
                3);
  ASSERT_TRUE(r.ok) << r.err;
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& h : r.resp.headerList) lines.emplace_back(h.name, h.value);
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::Pair("Content-Type", "text/plain"), ::testing::Pair("X-Multi", "a"),
                                            ::testing::Pair("X-Multi", "b"), ::testing::Pair("X-Folded", "one two"),
                                            ::testing::Pair("X-Empty", ""), ::testing::Pair("Content-Length", "0")));
  // The map gives the first value of a repeated name; headerList above holds both.
  EXPECT_EQ(r.resp.headers.at("X-Multi"), "a");
}

TEST(ResponseReader, BodyLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string body;
    bool truncated;
  } cases[] = {
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, "0123", true},
      {"length exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123", 4, "0123", false},
      {"chunked that ends at the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n0\r\n\r\n", 4,
       "0123", false},
      {"chunked past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n2\r\n45\r\n0\r\n\r\n",
       4, "0123", true},
      {"zero limit", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0, "", true},
      {"zero limit, empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Read r = feed(tc.text, tc.text.size(), false, tc.limit);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.resp.body, tc.body);
    EXPECT_EQ(r.resp.truncated, tc.truncated);
    // Bytes past the limit may still be on the connection, so a truncated answer rules out reuse.
    // Length 10 with limit 4 gives 0123, truncated and not kept; length 4 with limit 4 is whole
    // and kept.
    EXPECT_EQ(r.keepAlive, !tc.truncated);
  }
  // A body without an announced end that reaches the limit is not waited for.
  Read open = feed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123", 64, false, 4, /*close=*/false);
  // Four bytes meet a limit of four and still count as truncated, since without a length nothing
  // tells whether more would follow.
  EXPECT_TRUE(open.done);
  EXPECT_TRUE(open.resp.truncated);
  EXPECT_EQ(open.resp.body, "0123");
}

TEST(ResponseReader, HeadHasNoBody) {
  Read r = feed("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 5, /*head=*/true);
  // Had the reader waited for the announced 1000 bytes, feed() would have ended the stream and ok
  // would be false with an unexpected EOF.
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.done);
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(r.resp.body, "");
}

TEST(ResponseReader, RefusesWhatIsNotAWholeAnswer) {
  struct Case {
    const char* name;
    std::string text;
    const char* err;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "malformed response: "},
      {"status below 100", "HTTP/1.1 011 Odd\r\nContent-Length: 0\r\n\r\n", "malformed response: "},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "malformed response: "},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed response: "},
      {"closed in the header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", "connection closed before the end of the response headers"},
      {"closed before a byte", "", "connection closed before the end of the response headers"},
      {"closed in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Read r = feed(tc.text, 4);
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.err, ::testing::StartsWith(tc.err));
  }
}

}  // namespace
}  // namespace vorta::net
