#include "cmd/optout_listing.h"

#include <expat.h>

#include <memory>

#include "utm/version.h"

namespace vorta::cmd {

std::optional<OptOutRef> splitOptOutURL(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  constexpr std::string_view marker = "/opt/out/";
  auto at = url.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = rest.substr(0, slash);
  std::string_view id = rest.substr(slash + 1);
  if (auto next = id.find('/'); next != std::string_view::npos) id = id.substr(0, next);
  if (type.empty() || id.empty()) return std::nullopt;
  return OptOutRef{std::string(type), std::string(id)};
}

namespace {

// The reading state. A "url" element's text is its first run of character data: the text up to
// the next piece of markup, or one CDATA section. Tokens before it (child elements, comments)
// are skipped; if the element ends first, its text is empty.
class ListingReader {
 public:
  explicit ListingReader(std::string_view body) : body_(body) {}

  std::vector<protocol::OptOutEntry> Read() {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) {
      fault_ = "cannot create the XML reader";
      return {};
    }
    XML_Parser p = parser.get();
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &ListingReader::onStart, &ListingReader::onEnd);
    XML_SetCharacterDataHandler(p, &ListingReader::onText);
    XML_SetCdataSectionHandler(p, &ListingReader::onCdataStart, &ListingReader::onCdataEnd);
    XML_SetCommentHandler(p, &ListingReader::onComment);
    XML_SetProcessingInstructionHandler(p, &ListingReader::onPI);

    // Fed in pieces, so that the reader never needs the whole body as one parser buffer.
    constexpr size_t kChunk = 1 << 20;
    std::string_view left = body_;
    bool ok = true;
    do {
      std::string_view piece = left.substr(0, kChunk);
      left.remove_prefix(piece.size());
      ok = XML_Parse(p, piece.data(), static_cast<int>(piece.size()), left.empty()) == XML_STATUS_OK;
    } while (ok && !left.empty());
    if (!ok) {
      onFault();
      fault_ = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
               std::to_string(XML_GetCurrentLineNumber(p)) + " column " +
               std::to_string(XML_GetCurrentColumnNumber(p));
    }
    return std::move(entries_);
  }

  const std::string& Fault() const { return fault_; }

 private:
  static std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  // Markup after the text started ends the text.
  void boundary() {
    if (inText_) finish();
  }

  void finish() {
    std::string text = utm::trimSpace(text_);
    if (!text.empty()) {
      if (auto ref = splitOptOutURL(text)) {
        entries_.push_back(protocol::OptOutEntry{ref->docID, ref->docType, text});
      }
    }
    inURL_ = inText_ = false;
    text_.clear();
  }

  // The reading stopped at a fault. A text that markup had already ended (the fault lies in
  // that markup) is complete; a text cut off by the end of the body or by a bad character is not.
  void onFault() {
    if (!inText_ || inCdata_) return;
    if (textEnd_ < body_.size() && body_[textEnd_] == '<') finish();
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<ListingReader*>(ud);
    r->boundary();
    ++r->depth_;
    if (!r->inURL_ && localName(name) == "url") {
      r->inURL_ = true;
      r->urlDepth_ = r->depth_;
    }
  }

  static void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* r = static_cast<ListingReader*>(ud);
    r->boundary();
    if (r->inURL_ && r->depth_ == r->urlDepth_) r->inURL_ = false;  // ended before any text
    --r->depth_;
  }

  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* r = static_cast<ListingReader*>(ud);
    if (!r->inURL_) return;
    r->inText_ = true;
    r->text_.append(s, static_cast<size_t>(len));
    if (!r->inCdata_) {
      r->textEnd_ = static_cast<size_t>(XML_GetCurrentByteIndex(r->parser_)) +
                    static_cast<size_t>(XML_GetCurrentByteCount(r->parser_));
    }
  }

  static void XMLCALL onCdataStart(void* ud) {
    auto* r = static_cast<ListingReader*>(ud);
    r->boundary();
    if (r->inURL_) {
      r->inText_ = true;  // an empty section is an empty text
      r->inCdata_ = true;
    }
  }

  static void XMLCALL onCdataEnd(void* ud) {
    auto* r = static_cast<ListingReader*>(ud);
    bool was = r->inCdata_;
    r->inCdata_ = false;
    if (was) r->finish();
  }

  static void XMLCALL onComment(void* ud, const XML_Char*) { static_cast<ListingReader*>(ud)->boundary(); }
  static void XMLCALL onPI(void* ud, const XML_Char*, const XML_Char*) {
    static_cast<ListingReader*>(ud)->boundary();
  }

  std::string_view body_;
  std::string fault_;
  XML_Parser parser_ = nullptr;
  std::vector<protocol::OptOutEntry> entries_;
  int depth_ = 0;
  bool inURL_ = false;   // inside a "url" element whose text has not been taken yet
  int urlDepth_ = 0;
  bool inText_ = false;  // its text has started
  bool inCdata_ = false;
  std::string text_;
  size_t textEnd_ = 0;   // offset just past the text's last character in the body
};

}  // namespace

std::vector<protocol::OptOutEntry> parseOptOutListing(std::string_view body, std::string* fault) {
  ListingReader reader(body);
  auto entries = reader.Read();
  if (fault) *fault = reader.Fault();
  return entries;
}

}  // namespace vorta::cmd
