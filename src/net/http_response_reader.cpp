#include "net/http_response_reader.h"

#include <algorithm>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace vorta::net {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The whole header block of one answer may not exceed this.
constexpr std::uint32_t kHeaderLimit = 128 * 1024;
// Answers larger than this are still read, just without reserving the whole announced size.
constexpr std::size_t kMaxReserve = 64u << 20;

}  // namespace

// One answer's parser: Beast's HTTP/1 grammar, with the fields and body going straight into the
// response.
class ResponseReader::Parser final : public http::basic_parser<false> {
 public:
  Parser(HttpResponse& resp, std::optional<std::size_t> limit) : resp_(resp), limit_(limit) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    eager(true);
  }

  // The body reached the limit exactly while more of it may follow.
  bool atLimit = false;
  // The body went past the limit: what fitted is kept.
  bool overLimit = false;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;  // never called for a response parser
  }

  void on_response_impl(int code, boost::beast::string_view, int, error_code& ec) override {
    // Beast takes any three digits; a status below 100 ("011") is no answer at all.
    if (code < 100) {
      ec = http::error::bad_status;
      return;
    }
    resp_.status = code;
    resp_.headerList.clear();
  }

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    resp_.headerList.push_back({CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                                std::string(value.data(), value.size())});
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    length_ = length;
    if (length && *length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxReserve));
      if (limit_) want = std::min(want, *limit_);
      resp_.body.reserve(want);
    }
    checkLimit();
  }

  std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }

  void on_finish_impl(error_code&) override { atLimit = false; }

  std::size_t take(boost::beast::string_view data, error_code& ec) {
    std::string& body = resp_.body;
    if (limit_ && data.size() > *limit_ - body.size()) {
      body.append(data.data(), *limit_ - body.size());
      overLimit = true;
      ec = http::error::body_limit;  // stops the parser; the reader knows why
      return data.size();
    }
    body.append(data.data(), data.size());
    checkLimit();
    return data.size();
  }

  // At the limit, a body whose announced length says it is whole is read to its end; any other
  // may go on, and is not waited for.
  void checkLimit() {
    if (!limit_ || resp_.body.size() != *limit_) return;
    atLimit = !(length_ && *length_ == *limit_);
  }

  HttpResponse& resp_;
  std::optional<std::size_t> limit_;
  boost::optional<std::uint64_t> length_;
};

ResponseReader::ResponseReader(bool head, std::optional<std::size_t> bodyLimit)
    : head_(head), limit_(bodyLimit) {
  startAnswer();
}

ResponseReader::~ResponseReader() = default;

void ResponseReader::startAnswer() {
  resp_ = HttpResponse();
  parser_ = std::make_unique<Parser>(resp_, limit_);
  if (head_) parser_->skip(true);
}

Result<std::size_t> ResponseReader::Feed(std::string_view data) {
  std::size_t used = 0;
  while (!Done() && used < data.size()) {
    if (!parser_->got_some()) {
      // Beast reads nothing before the whole header block; a peer that speaks another
      // protocol is known by its first bytes, without waiting for a block that never comes.
      constexpr std::string_view kStart = "HTTP/";
      std::string_view first = data.substr(used, kStart.size());
      if (first != kStart.substr(0, first.size())) return Error::New("malformed response: not an HTTP answer");
    }
    error_code ec;
    std::size_t n = parser_->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    // The header block counts as soon as it is whole, also when the body that follows is bad.
    if (parser_->is_header_done() && !headerDone_) {
      // An interim answer (100 Continue, 103 Early Hints) comes before the real one.
      if (resp_.status >= 100 && resp_.status < 200 && resp_.status != 101) {
        startAnswer();
        continue;
      }
      headerDone_ = true;
      for (const auto& h : resp_.headerList) resp_.headers.emplace(h.name, h.value);
    }
    if (ec && ec != http::error::need_more && !parser_->overLimit) {
      return Error::New("malformed response: " + ec.message());
    }
    if (parser_->overLimit || (parser_->atLimit && headerDone_ && !parser_->is_done())) {
      resp_.truncated = true;
      stopped_ = true;
    }
    if (ec || n == 0) break;
  }
  return used;
}

Result<void> ResponseReader::FeedEnd() {
  if (Done()) return {};
  error_code ec;
  if (parser_->got_some()) parser_->put_eof(ec);
  if (!parser_->got_some() || ec == http::error::partial_message) {
    return Error::New(headerDone_ ? "unexpected EOF" : "connection closed before the end of the response headers");
  }
  if (ec) return Error::New("malformed response: " + ec.message());
  return {};
}

bool ResponseReader::HeaderDone() const { return headerDone_; }

bool ResponseReader::Done() const { return stopped_ || (headerDone_ && parser_->is_done()); }

bool ResponseReader::KeepAlive() const {
  return !stopped_ && headerDone_ && parser_->is_done() && parser_->keep_alive();
}

HttpResponse& ResponseReader::Response() { return resp_; }

}  // namespace vorta::net
