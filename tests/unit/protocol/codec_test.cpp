/*
 * Pins the JSON text of the frames exchanged between agent and cloud, in both directions. Marshal,
 * and Encode without a JSON tree, turn records into text that must match byte for byte. ParseFrame
 * checks the outer shape, after which As or Take builds the typed record; Decode goes from text to
 * record in one step. PeekFrame and LiftBody are the short way for large bodies: the first finds
 * the body's place, the second cuts it out, and the rest remains a frame to parse.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include "protocol/frame_peek.h"
#include "protocol/frame_text.h"

namespace vorta::protocol {
namespace {

// A failed Marshal is recorded here and yields an empty string, so the caller's comparison fails
// as well instead of reading a missing value.
template <class T>
std::string json(const T& record) {
  auto r = Marshal(record);
  EXPECT_FALSE(r.has_error()) << (r.has_error() ? r.error().Message() : "");
  return r.has_error() ? "" : *r;
}

TEST(Marshal, ReplyWithoutHeadersOrBodyHasThreeKeys) {
  RPCReply r;
  r.ID = "r1";
  r.Status = 404;
  // The record supplies its own type. Empty headers and an empty body leave no key behind.
  EXPECT_EQ(json(r), R"({"type":"rpc_reply","id":"r1","status":404})");
}

TEST(Marshal, ReplyKeysInOrderWithSortedHeaders) {
  RPCReply r;
  r.ID = "7";
  r.Status = 200;
  // Given out of order on purpose: headers are written sorted by name, so the text does not depend
  // on how they were added.
  r.Headers = {{"X-B", "2"}, {"Content-Type", "text/xml"}};
  r.BodyB64 = "PGE+PC9hPg==";
  EXPECT_EQ(json(r),
            R"({"type":"rpc_reply","id":"7","status":200,"headers":{"Content-Type":"text/xml","X-B":"2"},"body_b64":"PGE+PC9hPg=="})");
}

TEST(Marshal, ErrorAlwaysCarriesCodeAndMessage) {
  Error e;
  e.Code = std::string(CodeUTMUnreachable);
  // An empty id drops its key, but an empty message is still written, so a reader can count on
  // code and message.
  EXPECT_EQ(json(e), R"({"type":"error","code":"utm_unreachable","message":""})");
  e.ID = "q1";
  e.Message = "dial tcp: refused";
  EXPECT_EQ(json(e), R"({"type":"error","id":"q1","code":"utm_unreachable","message":"dial tcp: refused"})");
}

TEST(Marshal, PingWithoutOptOutLeavesOptionalKeysOut) {
  // False and 0 are not dropped everywhere: utm_reachable and opt_out_queue_depth are written even
  // then, while chestnyznak_enabled and the doc_cache counters disappear.
  Ping p;
  p.Health.AgentVersion = "0.6.0";
  EXPECT_EQ(json(p),
            R"({"type":"ping","health":{"agent_version":"0.6.0","utm_reachable":false,"opt_out_queue_depth":0}})");
}

TEST(Marshal, PingWithEveryFieldKeepsTheRecordOrder) {
  Ping p;
  auto& h = p.Health;
  h.AgentVersion = "0.6.0";
  h.UTMVersion = "4.2.0";
  h.UTMReachable = true;
  h.GostCertValidUntil = "g";
  h.RsaCertValidUntil = "r";
  h.OptOutQueueDepth = 1;
  h.OptOut = {{"id1", "WayBill_v4", "http://localhost:8080/opt/out/WayBill_v4/id1"}};
  h.LastSuccessfulEgaisQueryAt = "t";
  h.LastError = "e";
  h.ChestnyznakEnabled = true;
  h.ChestnyznakBearerValidUntil = "2026-01-01T00:00:00Z";
  h.DocCacheUndelivered = 2;
  // Five billion does not fit in 32 bits, so this also proves that the byte count is kept and
  // written in 64.
  h.DocCacheBytes = 5'000'000'000;
  EXPECT_EQ(json(p),
            R"({"type":"ping","health":{"agent_version":"0.6.0","utm_version":"4.2.0","utm_reachable":true,)"
            R"("gost_cert_valid_until":"g","rsa_cert_valid_until":"r","opt_out_queue_depth":1,)"
            R"("opt_out":[{"doc_id":"id1","doc_type":"WayBill_v4","url":"http://localhost:8080/opt/out/WayBill_v4/id1"}],)"
            R"("last_successful_egais_query_at":"t","last_error":"e","chestnyznak_enabled":true,)"
            R"("chestnyznak_bearer_valid_until":"2026-01-01T00:00:00Z","doc_cache_undelivered":2,"doc_cache_bytes":5000000000}})");
}

TEST(Marshal, DocPushKeepsItsAlwaysKeysWhenEmpty) {
  // Here empty strings and a zero status keep their keys; utm_headers is the one that appears only
  // when filled.
  DocPushFrame d;
  EXPECT_EQ(json(d), R"({"type":"doc_push","doc_type":"","doc_id":"","utm_status":0,"body_b64":"","fetched_at":""})");
  d.UTMHeaders = {{"Content-Type", "application/xml"}};
  EXPECT_EQ(json(d),
            R"({"type":"doc_push","doc_type":"","doc_id":"","utm_status":0,"utm_headers":{"Content-Type":"application/xml"},"body_b64":"","fetched_at":""})");
}

TEST(Marshal, CloudFramesForTests) {
  RPCRequest q;
  q.ID = "1";
  q.Method = "GET";
  q.Path = "/info/version";
  EXPECT_EQ(json(q), R"({"type":"rpc","id":"1","method":"GET","path":"/info/version"})");
  DocAckFrame a;
  // The second entry shows that a false delete_from_utm is left out, so its absence has to be read
  // as "do not delete".
  a.Docs = {{"WayBill_v4", "x", true}, {"TTN", "y", false}};
  EXPECT_EQ(json(a),
            R"({"type":"doc_ack","docs":[{"doc_type":"WayBill_v4","doc_id":"x","delete_from_utm":true},{"doc_type":"TTN","doc_id":"y"}]})");
}

TEST(Marshal, OutgoingVariantAndInvalidUTF8) {
  Error e;
  e.Code = "bad_json";
  // The byte 0xff cannot occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, rather
  // than make Marshal fail, so that foreign text in an error message cannot stop the error from
  // being sent.
  e.Message = std::string("broken \xff text");
  auto r = Marshal(OutgoingFrame{e});
  ASSERT_FALSE(r.has_error());
  EXPECT_EQ(*r, "{\"type\":\"error\",\"code\":\"bad_json\",\"message\":\"broken \xEF\xBF\xBD text\"}");
}

TEST(ParseFrame, ReadsTheTypeOfAnyObject) {
  // Only the presence of a string type matters at this stage: an unknown type and even an empty
  // one pass, and so do spaces around the object.
  for (std::string payload : {R"({"type":"pong"})", R"({"type":"rpc","id":"1","extra":[1,2]})",
                              R"( {"x":1,"type":"whatever"} )", R"({"type":""})"}) {
    auto f = ParseFrame(payload);
    ASSERT_FALSE(f.has_error()) << payload << ": " << f.error().Message();
  }
  EXPECT_EQ(ParseFrame(R"({"type":"pong"})")->Type(), "pong");
}

TEST(ParseFrame, RejectsWhatIsNotAnObjectWithAStringType) {
  struct Case {
    std::string payload;
    std::string err;
  } cases[] = {
      {"", "invalid JSON"},
      {"not json", "invalid JSON"},
      {R"({"type":"rpc")", "invalid JSON"},
      {"[1,2]", "frame is array, not a JSON object"},
      {"null", "frame is null, not a JSON object"},
      {R"("rpc")", "frame is string, not a JSON object"},
      {"{}", "frame has no string \"type\""},
      {R"({"type":5})", "frame has no string \"type\""},
      {R"({"type":null})", "frame has no string \"type\""},
  };
  for (const auto& c : cases) {
    auto f = ParseFrame(c.payload);
    ASSERT_TRUE(f.has_error()) << c.payload;
    // A substring is enough, which leaves room for details around the fixed part of the message.
    EXPECT_NE(f.error().Message().find(c.err), std::string::npos) << c.payload << " -> " << f.error().Message();
  }
}

TEST(Decode, RPCRequestIgnoresUnknownKeysAndDefaultsMissingOnes) {
  auto f = ParseFrame(R"({"type":"rpc","id":"a1","method":"GET","path":"/info/version","future":{"k":1},)"
                      R"("headers":{"Accept":"*/*","X-Null":null}})");
  ASSERT_FALSE(f.has_error());
  auto r = f->As<RPCRequest>();
  ASSERT_FALSE(r.has_error()) << r.error().Message();
  EXPECT_EQ(r->Type, "rpc");
  EXPECT_EQ(r->ID, "a1");
  EXPECT_EQ(r->Service, "");
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->Path, "/info/version");
  EXPECT_EQ(r->BodyB64, "");
  // A null header value becomes an empty string and keeps its key; it is neither dropped nor
  // treated as a wrong kind.
  EXPECT_EQ(r->Headers, (HeaderMap{{"Accept", "*/*"}, {"X-Null", ""}}));
}

TEST(Decode, WrongKindsAreErrors) {
  struct Case {
    std::string payload;
    std::string err;
  } cases[] = {
      {R"({"type":"rpc","id":7})", "cannot decode number into field RPCRequest.id of type string"},
      {R"({"type":"rpc","headers":["a"]})", "field RPCRequest.headers of type map of strings"},
      {R"({"type":"rpc","headers":{"a":1}})", "field RPCRequest.headers of type map of strings"},
      {R"({"type":"doc_ack","docs":"x"})", "cannot decode string into field DocAckFrame.docs of type list"},
      {R"({"type":"doc_ack","docs":[{"doc_type":"a","doc_id":"b","delete_from_utm":"yes"}]})",
       "field DocRef.delete_from_utm of type bool"},
      {R"({"type":"doc_ack","docs":[5]})", "cannot decode number into DocRef"},
  };
  // The messages name record and key, such as DocRef.delete_from_utm, so a fault inside a list is
  // traced to the element's record and not to the outer frame.
  for (const auto& c : cases) {
    auto f = ParseFrame(c.payload);
    ASSERT_FALSE(f.has_error()) << c.payload;
    // This marker stays if decoding succeeds by mistake, so the failure output says so.
    std::string err = "<decoded without error>";
    if (f->Type() == "rpc") {
      if (auto r = f->As<RPCRequest>(); r.has_error()) err = r.error().Message();
    } else {
      if (auto r = f->As<DocAckFrame>(); r.has_error()) err = r.error().Message();
    }
    EXPECT_NE(err.find(c.err), std::string::npos) << c.payload << " -> " << err;
  }
}

TEST(Decode, IntegersMustBeWholeAndInRange) {
  EXPECT_EQ(Decode<RPCReply>(R"({"status":201})")->Status, 201);
  EXPECT_TRUE(Decode<RPCReply>(R"({"status":1.5})").has_error());
  // Three billion is above 2147483647, the largest signed 32-bit value, so status must refuse it
  // instead of wrapping. The same number is valid for doc_cache_bytes below.
  EXPECT_TRUE(Decode<RPCReply>(R"({"status":3000000000})").has_error());
  EXPECT_EQ(Decode<HealthSnapshot>(R"({"doc_cache_bytes":3000000000})")->DocCacheBytes, 3000000000);
}

TEST(Decode, DocAckWithoutDocsAcknowledgesNothing) {
  for (std::string payload : {R"({"type":"doc_ack"})", R"({"type":"doc_ack","docs":null})",
                              R"({"type":"doc_ack","docs":[]})"}) {
    auto r = Decode<DocAckFrame>(payload);
    ASSERT_FALSE(r.has_error()) << payload;
    EXPECT_TRUE(r->Docs.empty()) << payload;
  }
  // A null in the list is not skipped: it becomes a record with empty fields, so two entries come
  // back and the second names no document.
  auto r = Decode<DocAckFrame>(R"({"type":"doc_ack","docs":[{"doc_type":"A","doc_id":"1","delete_from_utm":true},null]})");
  ASSERT_FALSE(r.has_error());
  ASSERT_EQ(r->Docs.size(), 2u);
  EXPECT_TRUE(r->Docs[0].DeleteFromUTM);
  EXPECT_EQ(r->Docs[1].DocType, "");
}

TEST(Decode, MissingTypeDecodesEmpty) {
  auto r = Decode<RPCRequest>(R"({"id":"1"})");
  ASSERT_FALSE(r.has_error());
  // A new RPCRequest carries the type "rpc", yet decoding does not keep that default when the key
  // is absent. An empty Type therefore tells that the text had none.
  EXPECT_EQ(r->Type, "");
}

TEST(Decode, RoundTripOfEveryAgentFrame) {
  DocPushFrame d;
  d.DocType = "WayBill_v4";
  d.DocID = "5f1c";
  d.UTMStatus = 200;
  d.UTMHeaders = {{"Content-Type", "application/xml"}};
  d.BodyB64 = "PGEvPg==";
  d.FetchedAt = "2026-01-02T03:04:05Z";
  auto back = Decode<DocPushFrame>(*Marshal(d));
  ASSERT_FALSE(back.has_error());
  // Records are compared through their text, so a field lost while decoding would be missing from
  // the second text.
  EXPECT_EQ(*Marshal(*back), *Marshal(d));

  Ping p;
  p.Health.AgentVersion = "0.6.0";
  p.Health.OptOut = {{"1", "T", "u"}};
  p.Health.OptOutQueueDepth = 1;
  auto pb = Decode<Ping>(*Marshal(p));
  ASSERT_FALSE(pb.has_error());
  EXPECT_EQ(*Marshal(*pb), *Marshal(p));
}

// The frame text written without a JSON tree is, joined, exactly what the JSON writer gives,
// with a base64 body moved in as its own piece (and escaped as usual when it is not base64).
TEST(Encode, SameTextAsTheJSONWriterWithTheBodyAsItsOwnPiece) {
  RPCReply reply;
  // The quotes, the newline and the control byte each need a different escape, which the
  // hand-written encoder must form just as the JSON writer does.
  reply.ID = "id \"quoted\"\n\x01";
  reply.Status = 200;
  reply.Headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"X-Ru", "документ"}, {"X-Bad", "\xff"}};
  reply.BodyB64 = "PGE+PC9hPg==";
  DocPushFrame push;
  push.DocType = "WayBill_v4";
  push.DocID = "d\\1";
  push.UTMStatus = 200;
  push.BodyB64 = "PGE+";
  push.FetchedAt = "2026-12-14T02:20:00Z";
  DocPushFrame oddBody = push;
  // Quotes, a backslash and a newline would break the frame if this body were moved in raw, so it
  // has to take the escaping path.
  oddBody.BodyB64 = "not base64: \"\\\n";
  RPCReply bare;
  bare.ID = "r";
  bare.Status = 404;
  const OutgoingFrame frames[] = {reply, push, oddBody, bare, Error{"error", "e", "agent_busy", "агент перегружен"}, Ping{}};
  for (const auto& f : frames) {
    auto want = Marshal(f);
    auto got = Encode(f);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(got->Joined(), *want);
    // Size must give the joined length, counted after escaping, without the pieces being joined.
    EXPECT_EQ(got->Size(), want->size());
  }
  EXPECT_EQ(Encode(reply)->body, "PGE+PC9hPg==");
  // An empty body piece means that the text went into the other piece, escaped.
  EXPECT_EQ(Encode(oddBody)->body, "");
}

// Take gives what As gives, moving the strings out of the frame instead of copying them.
TEST(ParseFrame, TakeGivesTheSameRecordAsAs) {
  RPCRequest r;
  r.ID = "1";
  r.Service = "utm";
  r.Method = "POST";
  r.Path = "/opt/in/x?y=1";
  r.Headers = {{"Content-Type", "text/xml"}};
  r.BodyB64 = std::string(100000, 'A');
  auto frame = ParseFrame(*Marshal(r));
  ASSERT_TRUE(frame.has_value());
  // As has to run before Take: afterwards the frame's strings have been moved out and there would
  // be nothing reliable to compare with.
  auto copied = frame->As<RPCRequest>();
  auto taken = frame->Take<RPCRequest>();
  ASSERT_TRUE(copied.has_value() && taken.has_value());
  EXPECT_EQ(*Marshal(*taken), *Marshal(*copied));
  auto bad = ParseFrame(R"({"type":"rpc","id":5})");
  ASSERT_TRUE(bad.has_value());
  // Both ways must also fail alike, so a caller can switch from As to Take without a change in the
  // errors it reports.
  EXPECT_EQ(bad->Take<RPCRequest>().error().Message(), bad->As<RPCRequest>().error().Message());
}

// The peek finds the top-level type, id and body text of a plain frame, and gives up (so the
// frame is parsed whole) on anything it could read differently from the parser.
TEST(PeekFrame, FindsTheTopLevelFieldsOrGivesUp) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, id, body;
  } cases[] = {
      {R"({"type":"rpc","id":"1","body_b64":"QUJD"})", true, "rpc", "1", "QUJD"},
      {" {\n \"headers\" : {\"body_b64\":\"no\",\"x\":[1,{\"id\":\"2\"}]}, \"id\":\"7\", \"type\":\"rpc\",\"body_b64\" : \"QQ==\" } ",
       true, "rpc", "7", "QQ=="},
      {R"({"type":"pong"})", true, "pong", "", ""},
      {R"({"path":"/a\"b","type":"rpc","id":"x"})", true, "rpc", "x", ""},
      {R"({})", true, "", "", ""},
      {R"({"typ\u0065":"rpc"})", false, "", "", ""},        // an escaped key may be any key
      {R"({"type":"rpc","type":"pong"})", false, "", "", ""},  // a repeated key
      {R"({"id":5})", false, "", "", ""},
      {R"({"id":"a\nb"})", false, "", "", ""},
      {R"([1,2])", false, "", "", ""},
      {R"({"type":"rpc"} x)", false, "", "", ""},
      {R"({"type":"rpc")", false, "", "", ""},
      {std::string(100, '[') + std::string(100, ']'), false, "", "", ""},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, "", "", ""},
  };
  // In the second row the body_b64 "no" and the id "2" are nested, so the peek must pass over them
  // and report the top-level "QQ==" and "7". Giving up also covers a non-string id, an escape in a
  // wanted value, text after the object, and nesting 100 levels deep even though the brackets
  // balance.
  for (const auto& c : cases) {
    auto p = PeekFrame(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->id, c.id) << c.text;
    // The body is reported as a place in the text, not as a copy. Without a body the length is 0,
    // and the start must still lie within the text, because substr throws beyond the end.
    EXPECT_EQ(c.text.substr(p->bodyStart, p->bodyLen), c.body) << c.text;
  }
}

// The body lifted out of a frame and the rest of the frame, parsed, give the record the whole
// frame gives.
TEST(PeekFrame, LiftedBodyAndRestMakeTheSameRequest) {
  RPCRequest r;
  r.ID = "9";
  r.Method = "POST";
  r.Path = "/opt/in";
  r.Headers = {{"X", "1"}};
  r.BodyB64 = std::string(1 << 16, 'Q');
  std::string text = *Marshal(r);
  auto peek = PeekFrame(text);
  ASSERT_TRUE(peek.has_value());
  // The peek's offsets fit only the text they were taken from, so it is handed over unchanged. It
  // is moved in and must not be read afterwards.
  auto [rest, body] = LiftBody(std::move(text), *peek);
  EXPECT_EQ(body, r.BodyB64);
  // The body_b64 key stays with an empty value, so the rest is still a complete frame; whoever
  // parses it has to put the lifted body back into the record.
  EXPECT_EQ(rest, R"({"type":"rpc","id":"9","method":"POST","path":"/opt/in","headers":{"X":"1"},"body_b64":""})");
}

}  // namespace
}  // namespace vorta::protocol
