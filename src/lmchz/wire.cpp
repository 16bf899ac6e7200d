// The wire format of the local marking module: the code list that every request carries and the
// outCheck answer.

#include "base/json_fields.h"
#include "chz/marking_code.h"
#include "lmchz/client.h"

namespace vorta::lmchz {

namespace {

// "reqTimestamp" may be any JSON value: a string gives its content, anything else its JSON text.
std::string timestampText(const nlohmann::json* v) {
  // A missing field gives an empty text.
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  // A number such as 1700000000 gives the text 1700000000, an object its compact JSON.
  std::string text = v->dump();
  while (!text.empty() && text.front() == '"') text.erase(0, 1);
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

Error parseError(std::string_view cause) { return Error::New("lmchz: outCheck parse: " + std::string(cause)); }

}  // namespace

std::string wireCisList(const std::vector<std::string>& codes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& code : codes) list.push_back({{"cis", std::string(chz::CodeKey(code))}});
  // With the replace handler, invalid UTF-8 in a code becomes U+FFFD; the default handler would
  // throw.
  return nlohmann::json{{"cis_list", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Flattens the results into one list of codes. A single malformed result or code rejects the whole
// answer, so callers never get a partial list.
Result<OutCheckResult> parseOutCheck(std::string_view body) {
  auto doc = ParseFirstJSON(body);
  if (!doc) return parseError(doc.error().Message());
  std::vector<const nlohmann::json*> results;
  JSONFields top(*doc);
  top.Objects("results", results);
  if (!top.Ok()) return parseError(top.Err());

  OutCheckResult out;
  for (const auto* r : results) {
    // Holds the fields shared by one result; each of its codes starts as a copy.
    OutCheckCode common;
    long long code = 0;
    std::vector<const nlohmann::json*> codes;
    JSONFields f(*r);
    f.Str("reqId", common.ReqID).Str("inst", common.Inst).Str("version", common.Version).Int("code", code);
    f.Objects("codes", codes);
    // Checked before the code test, so a malformed result fails the answer even when its own code
    // is non-zero.
    if (!f.Ok()) return parseError(f.Err());
    // A refused result leaves no trace: with two codes under code 0 and one under code 5, the list
    // has two entries.
    if (code != 0) continue;
    common.ReqTimestamp = timestampText(f.Find("reqTimestamp"));
    for (const auto* c : codes) {
      OutCheckCode one = common;
      JSONFields cf(*c);
      cf.Str("cis", one.CIS).Str("gtin", one.GTIN).Bool("sold", one.Sold).Bool("isBlocked", one.IsBlocked);
      cf.Bool("isGreyGtin", one.IsGreyGtin);
      if (!cf.Ok()) return parseError(cf.Err());
      out.Codes.push_back(std::move(one));
    }
  }
  return out;
}

}  // namespace vorta::lmchz
