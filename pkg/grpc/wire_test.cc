/*
 * Checks the wire helpers against literal bytes and texts, mostly through tables of cases whose
 * failures are labelled by SCOPED_TRACE. The reader tests build their input with MessagePrefix or
 * by hand and drive Feed before asking done(), message() or AtEnd(). Where two functions must
 * agree, such as encoder and predicate, encoder and decoder, or the two content-type overloads,
 * they are compared with each other as well as with fixed answers.
 */
#include "pkg/grpc/wire.h"

#include "pkg/grpc/server.h"

#include <gtest/gtest.h>

namespace grpc {
namespace {

TEST(MessagePrefixTest, BigEndianLengthAfterZeroFlag) {
  // The explicit size keeps the zero bytes; built from the bare literal, the expected string would
  // end at the first one and be empty.
  EXPECT_EQ(MessagePrefix(0), std::string("\0\0\0\0\0", 5));
  EXPECT_EQ(MessagePrefix(0x01020304), std::string("\0\x01\x02\x03\x04", 5));
  // 4194304 is 0x400000, so the second-highest length byte alone is set.
  EXPECT_EQ(MessagePrefix(4194304), std::string("\0\0\x40\0\0", 5));
}

TEST(MessageReaderTest, ReassemblesAcrossAnySplit) {
  const std::string msg = "hello, world";
  // 5 prefix bytes, 12 of message and 13 of junk make 30, so chunk sizes run from single bytes to
  // everything in one Feed.
  const std::string wire = MessagePrefix(msg.size()) + msg + "trailing junk";
  for (size_t chunk = 1; chunk <= wire.size(); chunk++) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    MessageReader r(kMaxReceiveMessage);
    for (size_t off = 0; off < wire.size(); off += chunk) {
      // Feeds that come after the message is complete must still return OK, since the junk often
      // arrives in chunks of its own.
      ASSERT_TRUE(r.Feed(std::string_view(wire).substr(off, chunk)).ok());
    }
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.message(), msg);
    EXPECT_TRUE(r.AtEnd().ok());
  }
}

TEST(MessageReaderTest, EmptyMessageIsComplete) {
  MessageReader r(kMaxReceiveMessage);
  // No body bytes follow, so this one call has to finish the message by itself.
  ASSERT_TRUE(r.Feed(MessagePrefix(0)).ok());
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.message(), "");
}

TEST(MessageReaderTest, RefusalsAndEnds) {
  struct Case {
    const char* name;
    std::string input;
    Code feed_code;
    std::string feed_message;
    std::string end_message;  // AtEnd() text when the feed was accepted
  };
  // The sizes count embedded zero bytes. The limit is inclusive: 0x400000 is accepted and 0x400001
  // refused. "truncated body" splits its literal because the hex escape \x04 would otherwise
  // swallow the letters "ab" as further digits.
  const Case cases[] = {
      {"at limit", std::string("\0\0\x40\0\0", 5), Code::kOk, "", "unexpected EOF"},
      {"over limit", std::string("\0\0\x40\0\x01", 5), Code::kResourceExhausted,
       "grpc: received message larger than max (4194305 vs. 4194304)", ""},
      {"huge length", std::string("\0\xff\xff\xff\xff", 5), Code::kResourceExhausted,
       "grpc: received message larger than max (4294967295 vs. 4194304)", ""},
      {"compressed", std::string("\x01\0\0\0\x01x", 6), Code::kInternal,
       "grpc: compressed flag set with identity or empty encoding", ""},
      {"bad flag", std::string("\x07\0\0\0\0", 5), Code::kInternal, "grpc: received unexpected payload format 7", ""},
      {"nothing", "", Code::kOk, "", "EOF"},
      {"partial prefix", std::string("\0\0", 2), Code::kOk, "", "unexpected EOF"},
      {"truncated body", std::string("\0\0\0\0\x04" "ab", 7), Code::kOk, "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader r(kMaxReceiveMessage);
    Status st = r.Feed(c.input);
    EXPECT_EQ(st.code(), c.feed_code);
    EXPECT_EQ(st.message(), c.feed_message);
    // A refused feed has no meaningful end, so end_message stays empty in those cases and is not
    // compared.
    if (st.ok()) {
      EXPECT_FALSE(r.done());
      EXPECT_EQ(r.AtEnd(), Status(Code::kUnknown, c.end_message));
    }
  }
}

TEST(PercentEncodingTest, EncodesOnlyWhatMustBeEncoded) {
  struct Case {
    std::string in, out;
  };
  // The cut sequence E2 82 yields two replacement characters, one for each stray byte, and the
  // quote marks pass through unescaped.
  const Case cases[] = {
      {"", ""},
      {"file exists", "file exists"},
      {"bad \"x\"\n100%", "bad \"x\"%0A100%25"},
      {"tab\there~", "tab%09here~"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"bad \xff byte", "bad %EF%BF%BD byte"},
      {"cut \xe2\x82", "cut %EF%BF%BD%EF%BF%BD"},
      {std::string("nul\0", 4), "nul%00"},
      {"\x7f", "%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in), c.out);
    // Ties the predicate to the encoder: it must be true exactly when encoding changes the text.
    EXPECT_EQ(NeedsPercentEncoding(c.in), c.in != c.out);
  }
}

TEST(PercentEncodingTest, DecodeInvertsEncodeAndToleratesBadEscapes) {
  // These inputs are valid UTF-8 on purpose; a stray byte such as FF would come back as U+FFFD and
  // not round-trip.
  for (std::string s : {"", "a b", "x\ny%z", "caf\xc3\xa9 100%"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(PercentDecode(PercentEncode(s)), s);
  }
  EXPECT_EQ(PercentDecode("100%"), "100%");
  // "%zz" fails on its digits and "%4" on its length, the two ways an escape can be malformed.
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(PercentDecode("%41%4a"), "AJ");
}

TEST(SplitMethodPathTest, SplitsAtLastSlash) {
  struct Case {
    std::string path;
    bool ok;
    std::string service, method;
  };
  // An empty service or method still counts as a split. "/foo" fails because its one slash is
  // dropped before the search for a separator.
  const Case cases[] = {
      {"/v1.IPVSService/NewService", true, "v1.IPVSService", "NewService"},
      {"v1.IPVSService/NewService", true, "v1.IPVSService", "NewService"},
      {"//M", true, "", "M"},
      {"/a/b/c", true, "a/b", "c"},
      {"/svc/", true, "svc", ""},
      {"/foo", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = SplitMethodPath(c.path);
    // Has to be an ASSERT: m is dereferenced below, and going on with an empty optional would be
    // undefined behaviour.
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->service, c.service);
      EXPECT_EQ(m->method, c.method);
    }
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  EXPECT_EQ(Quote("/foo"), "\"/foo\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Status texts must be valid UTF-8 (the strict form): a surrogate's bytes
  // are escaped, where log records copy them.
  EXPECT_EQ(Quote("sur\xed\xa0\x80"), R"("sur\xed\xa0\x80")");
}

TEST(ContentTypeTest, AcceptsGrpcAndSubtypes) {
  EXPECT_TRUE(IsGrpcContentType("application/grpc"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc+proto"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc;proto"));
  // Sharing the prefix is not enough; the next character must be '+' or ';'.
  EXPECT_FALSE(IsGrpcContentType("application/grpcx"));
  EXPECT_FALSE(IsGrpcContentType("application/json"));
  EXPECT_FALSE(IsGrpcContentType(""));
  EXPECT_EQ(ResponseContentType("application/grpc"), "application/grpc");
  EXPECT_EQ(ResponseContentType("application/grpc+"), "application/grpc");
  // The subtype is kept but its separator is normalised from ';' to '+'.
  EXPECT_EQ(ResponseContentType("application/grpc;proto"), "application/grpc+proto");
  EXPECT_EQ(ResponseContentType("application/grpc+json"), "application/grpc+json");
  for (std::string ct : {"application/grpc", "application/grpc+", "application/grpc;proto", "application/grpc+json",
                         "text/plain", ""}) {
    SCOPED_TRACE(ct);
    // Declared before the call because the returned view may point into it while the two answers
    // are compared.
    std::string storage;
    EXPECT_EQ(ResponseContentType(ct, &storage), ResponseContentType(ct));
  }
}

TEST(StatusTest, FromErrorIsUnknownWithFullText) {
  Status st = Status::FromError(base::Error::Wrap("convert to ipvs dest", base::Error("real server should not be empty")));
  EXPECT_EQ(st.code(), Code::kUnknown);
  // The wrapping text comes first, joined to the inner error by a colon and a space.
  EXPECT_EQ(st.message(), "convert to ipvs dest: real server should not be empty");
  EXPECT_EQ(CodeName(Code::kResourceExhausted), "RESOURCE_EXHAUSTED");
}

}  // namespace
}  // namespace grpc
