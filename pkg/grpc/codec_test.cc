// The server codec fed literal HTTP/2 bytes, single-threaded: the requests
// it hands out, the frames it answers with, and what it keeps buffered.
#include "pkg/grpc/codec.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/grpc/wire.h"

namespace grpc {
namespace {

// ---- frames written by hand (headers HPACK-encoded by nghttp2's deflater) ----

constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoAway = 7;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

std::string Frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  const uint32_t stream = id & 0x7fffffff;  // the top bit is reserved
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f.append(payload);
  return f;
}

std::string Hpack(const std::vector<std::pair<std::string, std::string>>& headers) {
  nghttp2_hd_deflater* d;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : headers) {
    nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(d, (uint8_t*)out.data(), out.size(), nv.data(), nv.size());
  nghttp2_hd_deflate_del(d);
  out.resize(n < 0 ? 0 : n);
  return out;
}

std::string Preface() {
  // The client's SETTINGS, and its ACK of ours (our stream window applies
  // from then on).
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, "") + Frame(kSettings, 1, 0, "");
}

std::string RequestHeaders(uint32_t id, std::string path = "/svc/Echo", uint8_t extra_flags = 0,
                           std::string content_type = "application/grpc") {
  return Frame(kHeaders, kEndHeaders | extra_flags, id,
               Hpack({{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "x"},
                      {"content-type", content_type}}));
}

std::string Message(std::string_view body) { return MessagePrefix(body.size()) + std::string(body); }

std::string Rst(uint32_t id, uint32_t code) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((code >> shift) & 0xff);
  return Frame(kRst, 0, id, p);
}

// ---- what came out ----

struct OutFrame {
  uint8_t type, flags;
  uint32_t id;
  std::string payload;
  std::map<std::string, std::string> headers;  // decoded, for HEADERS
};

std::vector<OutFrame> ParseOutput(const std::string& bytes) {
  std::vector<OutFrame> frames;
  nghttp2_hd_inflater* inf;
  nghttp2_hd_inflate_new(&inf);
  for (size_t off = 0; off + 9 <= bytes.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + off);
    const size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    OutFrame f{p[3], p[4], ((uint32_t{p[5]} & 0x7f) << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8],
               bytes.substr(off + 9, len), {}};
    if (f.type == kHeaders) {
      auto* in = (uint8_t*)f.payload.data();
      size_t left = f.payload.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const ssize_t r = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
        if (r < 0) break;
        in += r;
        left -= r;
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          f.headers[std::string((char*)nv.name, nv.namelen)] = std::string((char*)nv.value, nv.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inf);
          break;
        }
        if (r == 0 && left == 0) break;
      }
    }
    frames.push_back(std::move(f));
    off += 9 + len;
  }
  nghttp2_hd_inflate_del(inf);
  return frames;
}

uint32_t RstCode(const OutFrame& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- a driver that records events and answers nothing by itself ----

class Recorder : public CodecEvents {
 public:
  Status Route(std::string_view path, const MethodHandler** handler) override {
    if (path != "/svc/Echo") return Status(Code::kUnimplemented, "unknown service svc2");
    *handler = &echo_;
    return Status::Ok();
  }
  bool OnRequest(Request& req) override {
    if (refuse_requests) return false;
    requests.push_back(std::move(req));
    return true;
  }
  void OnStreamClosed(int32_t id) override { closed.push_back(id); }
  void OnHandshake() override { handshakes++; }

  bool refuse_requests = false;
  std::vector<Request> requests;
  std::vector<int32_t> closed;
  int handshakes = 0;

 private:
  MethodHandler echo_ = [](CallContext&, std::string_view, std::string*) { return Status::Ok(); };
};

struct Fixture {
  explicit Fixture(size_t budget_limit = 64 << 20, CodecOptions o = {}) : budget(budget_limit), codec(o, budget, ev) {
    EXPECT_TRUE(codec.Start().ok());
  }
  // Feeds bytes in pieces of at most chunk; returns the first error.
  base::Status Feed(const std::string& bytes, size_t chunk = SIZE_MAX) {
    for (size_t off = 0; off < bytes.size(); off += chunk) {
      const size_t n = std::min(chunk, bytes.size() - off);
      base::Status st = codec.Feed(reinterpret_cast<const uint8_t*>(bytes.data() + off), n);
      if (!st.ok()) return st;
    }
    return base::Ok();
  }
  std::vector<OutFrame> Output() {
    std::string out;
    EXPECT_TRUE(codec.TakeOutput(&out, SIZE_MAX).ok());
    return ParseOutput(out);
  }
  const OutFrame* Find(const std::vector<OutFrame>& fs, uint8_t type, uint32_t id) {
    for (auto& f : fs) {
      if (f.type == type && f.id == id) return &f;
    }
    return nullptr;
  }

  ByteBudget budget;
  Recorder ev;
  ServerCodec codec;
};

TEST(CodecTest, RequestShapes) {
  const std::string big(70000, 'b');  // spans several DATA frames
  struct Case {
    const char* name;
    std::string bytes;
    size_t chunk;
    std::string want_message;  // a request handed out with this message ...
    int want_status;           // ... or answered with this grpc-status (-1: neither)
    std::string want_text;
  };
  auto data = [](std::string_view m, uint8_t flags = kEndStream) { return Frame(kData, flags, 1, m); };
  std::vector<Case> cases = {
      {"whole", RequestHeaders(1) + data(Message("hello")), SIZE_MAX, "hello", -1, ""},
      {"split at every byte", RequestHeaders(1) + data(Message("hello")), 1, "hello", -1, ""},
      {"prefix split over frames",
       RequestHeaders(1) + Frame(kData, 0, 1, Message("hello").substr(0, 3)) + data(Message("hello").substr(3)),
       SIZE_MAX, "hello", -1, ""},
      {"message over many frames",
       RequestHeaders(1) + Frame(kData, 0, 1, Message(big).substr(0, 16384)) +
           Frame(kData, 0, 1, Message(big).substr(16384, 16384)) +
           Frame(kData, 0, 1, Message(big).substr(32768, 16384)) +
           Frame(kData, 0, 1, Message(big).substr(49152, 16384)) + data(Message(big).substr(65536)),
       7, big, -1, ""},
      {"empty body", RequestHeaders(1, "/svc/Echo", kEndStream), SIZE_MAX, "", 2, "EOF"},
      {"truncated", RequestHeaders(1) + data(Message("hello").substr(0, 7)), SIZE_MAX, "", 2, "unexpected EOF"},
      {"oversize prefix", RequestHeaders(1) + data(MessagePrefix(4194305)), SIZE_MAX, "", 8,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"compressed flag", RequestHeaders(1) + data(std::string("\x01\0\0\0\x01x", 6)), SIZE_MAX, "", 13,
       "grpc: compressed flag set with identity or empty encoding"},
      {"unknown path", RequestHeaders(1, "/svc2/X") + data(Message("hi")), SIZE_MAX, "", 12,
       "unknown service svc2"},
      {"reset mid-message", RequestHeaders(1) + Frame(kData, 0, 1, Message("hello").substr(0, 6)) + Rst(1, 8),
       SIZE_MAX, "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.Feed(Preface() + c.bytes, c.chunk).ok());
    EXPECT_EQ(f.ev.handshakes, 1);
    const std::vector<OutFrame> out = f.Output();
    if (!c.want_message.empty()) {
      ASSERT_EQ(f.ev.requests.size(), 1u);
      EXPECT_EQ(f.ev.requests[0].message, c.want_message);
      EXPECT_EQ(f.ev.requests[0].path, "/svc/Echo");
      // The request's memory stays charged while the call holds it: what
      // arrived (a short body lives inside the string), at most a quarter
      // more of growth room.
      EXPECT_GE(f.budget.used(), c.want_message.size() > 15 ? c.want_message.size() + kPrefixSize : kPrefixSize);
      EXPECT_LE(f.budget.used(), c.want_message.size() * 5 / 4 + 256 + kPrefixSize);
      f.ev.requests.clear();
    } else {
      EXPECT_TRUE(f.ev.requests.empty());
    }
    const OutFrame* h = f.Find(out, kHeaders, 1);
    if (c.want_status >= 0) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->headers.at("grpc-status"), std::to_string(c.want_status));
      EXPECT_EQ(PercentDecode(h->headers.at("grpc-message")), c.want_text);
      EXPECT_TRUE(h->flags & kEndStream);
    } else {
      EXPECT_EQ(h, nullptr);
    }
    // Nothing is left buffered or charged once a stream is done with.
    EXPECT_EQ(f.codec.Buffered(), 0u);
    EXPECT_EQ(f.budget.used(), 0u);
  }
}

TEST(CodecTest, AnswerGoesOutAsHeadersDataTrailers) {
  Fixture f;
  ASSERT_TRUE(f.Feed(Preface() + RequestHeaders(1) + Frame(kData, kEndStream, 1, Message("ping"))).ok());
  ASSERT_EQ(f.ev.requests.size(), 1u);
  (void)f.Output();
  f.codec.Answer(1, Status::Ok(), "pong");
  const std::vector<OutFrame> out = f.Output();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, kHeaders);
  EXPECT_EQ(out[0].headers.at(":status"), "200");
  EXPECT_EQ(out[1].type, kData);
  EXPECT_EQ(out[1].payload, Message("pong"));
  EXPECT_EQ(out[2].type, kHeaders);
  EXPECT_EQ(out[2].headers.at("grpc-status"), "0");
  EXPECT_TRUE(out[2].flags & kEndStream);
}

TEST(CodecTest, EarlyAnswerIsFollowedByResetNoError) {
  Fixture f;
  // The message is whole, but the client has not ended its side.
  ASSERT_TRUE(f.Feed(Preface() + RequestHeaders(1) + Frame(kData, 0, 1, Message("x"))).ok());
  f.codec.Answer(1, Status(Code::kNotFound, "gone"), "");
  const std::vector<OutFrame> out = f.Output();
  const OutFrame* rst = f.Find(out, kRst, 1);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(RstCode(*rst), 0u);
}

TEST(CodecTest, SurplusSettingsAckIsIgnored) {
  // A client handed the server preface twice acknowledges it twice; the
  // connection goes on (split at every byte too: the dropped frame's header
  // then arrives in pieces).
  const std::string ack = Frame(kSettings, 1, 0, "");
  const std::string bytes = Preface() + ack + RequestHeaders(1) + ack + Frame(kData, kEndStream, 1, Message("hello"));
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(chunk);
    Fixture f;
    ASSERT_TRUE(f.Feed(bytes, chunk).ok());
    std::vector<OutFrame> out = f.Output();
    EXPECT_EQ(f.Find(out, kGoAway, 0), nullptr);
    EXPECT_FALSE(f.codec.Finished());
    ASSERT_EQ(f.ev.requests.size(), 1u);
    EXPECT_EQ(f.ev.requests[0].message, "hello");
  }
  // A SETTINGS frame with a payload is never taken for an acknowledgement.
  Fixture f;
  ASSERT_TRUE(f.Feed(Preface() + Frame(kSettings, 1, 0, std::string(6, '\0'))).ok());
  EXPECT_NE(f.Find(f.Output(), kGoAway, 0), nullptr);
}

TEST(CodecTest, ProtocolErrorsEndTheConnectionWithGoAway) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"bad preface", "GET / HTTP/1.1\r\n\r\n"},
      {"DATA before the HEADERS end",
       Preface() + Frame(kHeaders, 0, 1, Hpack({{":method", "POST"}})) + Frame(kData, 0, 1, "xx")},
      {"DATA on stream 0", Preface() + Frame(kData, 0, 0, "xx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    base::Status st = f.Feed(c.bytes);
    std::vector<OutFrame> out = f.Output();
    if (st.ok()) {
      // nghttp2 answers some errors with a GOAWAY and stops reading.
      EXPECT_NE(f.Find(out, kGoAway, 0), nullptr);
      EXPECT_TRUE(f.codec.Finished());
      EXPECT_FALSE(f.codec.LastError().empty());
    } else {
      EXPECT_EQ(st.error().Text().rfind("http2: ", 0), 0u) << st.error().Text();
    }
    EXPECT_TRUE(f.ev.requests.empty());
  }
}

TEST(CodecTest, PartialMessagesStayUnderTheConnectionCap) {
  // 100 streams each announcing 4 MiB and sending the 1 MiB window every
  // stream starts with, as far as the connection window we grant allows,
  // but never the rest.
  CodecOptions o;
  Fixture f(64 << 20, o);
  ASSERT_TRUE(f.Feed(Preface()).ok());
  int64_t conn_window = 65535;  // the peer's view of our connection window
  size_t max_buffered = 0;
  int refused = 0;
  uint32_t last_refused = 0;
  auto read_output = [&] {
    for (const OutFrame& out : f.Output()) {
      if (out.type == 8 && out.id == 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(out.payload.data());
        conn_window += (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | p[3];
      }
      if (out.type == kRst && RstCode(out) == NGHTTP2_REFUSED_STREAM) {
        refused++;
        last_refused = out.id;
      }
    }
  };
  read_output();
  for (uint32_t id = 1; id < 200; id += 2) {
    std::string bytes = RequestHeaders(id) + Frame(kData, 0, id, MessagePrefix(4 << 20));
    conn_window -= kPrefixSize;
    for (int i = 0; i < 63 && conn_window >= 16384; i++, conn_window -= 16384) {
      bytes += Frame(kData, 0, id, std::string(16384, 'z'));
    }
    ASSERT_TRUE(f.Feed(bytes).ok());
    ASSERT_FALSE(f.codec.Finished()) << "stream " << id;
    max_buffered = std::max(max_buffered, f.codec.Buffered());
    read_output();
  }
  EXPECT_LE(max_buffered, o.max_buffered_per_connection);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(last_refused, 199u);  // the cap still holds at the hundredth stream
  // Every kept byte is charged, and the charge is the memory held: at most
  // a quarter of growth room (at least 256 bytes) per stream on top.
  EXPECT_GE(f.budget.used(), f.codec.Buffered());
  EXPECT_LE(f.budget.used(), f.codec.Buffered() * 5 / 4 + 100 * 256);
  EXPECT_TRUE(f.ev.requests.empty());
}

// Large messages sent side by side, each beyond a stream window, as a
// client interleaves them: they finish one after another (credit held back
// from all but the oldest) without a refusal and within the cap.
TEST(CodecTest, ConcurrentLargeMessagesFinishWithinTheCap) {
  CodecOptions o;
  Fixture f(64 << 20, o);
  ASSERT_TRUE(f.Feed(Preface()).ok());
  constexpr int kStreams = 8;
  const size_t size = 3 << 20;
  std::map<uint32_t, int64_t> window;  // the peer's view of each stream's window
  std::map<uint32_t, size_t> sent;
  int64_t conn_window = 65535;
  const std::string msg = Message(std::string(size, 'm'));
  std::string opening;
  for (int i = 0; i < kStreams; i++) {
    const uint32_t id = 1 + 2 * i;
    opening += RequestHeaders(id);
    window[id] = 1 << 20;
    sent[id] = 0;
  }
  ASSERT_TRUE(f.Feed(opening).ok());
  size_t max_buffered = 0;
  for (int round = 0; round < 100000; round++) {
    for (const OutFrame& out : f.Output()) {
      ASSERT_NE(out.type, kRst) << "stream " << out.id << " refused";
      if (out.type != 8) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(out.payload.data());
      const int64_t inc = (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | p[3];
      (out.id == 0 ? conn_window : window[out.id]) += inc;
    }
    bool moved = false;
    std::string bytes;
    for (auto& [id, off] : sent) {  // round-robin, one frame each, within both windows
      const int64_t n = std::min<int64_t>({16384, window[id], conn_window, int64_t(msg.size() - off)});
      if (n <= 0) continue;
      bytes += Frame(kData, off + n == msg.size() ? kEndStream : 0, id, msg.substr(off, n));
      off += n;
      window[id] -= n;
      conn_window -= n;
      moved = true;
    }
    if (!moved) break;
    ASSERT_TRUE(f.Feed(bytes).ok());
    max_buffered = std::max(max_buffered, f.codec.Buffered());
  }
  EXPECT_EQ(f.ev.requests.size(), size_t{kStreams});
  EXPECT_LE(max_buffered, o.max_buffered_per_connection);
  for (const Request& r : f.ev.requests) EXPECT_EQ(r.message.size(), size);
}

TEST(CodecTest, SpentBudgetRefusesStreams) {
  Fixture f(/*budget_limit=*/100);
  ASSERT_TRUE(f.Feed(Preface() + RequestHeaders(1) + Frame(kData, 0, 1, Message(std::string(60, 'a')).substr(0, 60)))
                  .ok());
  EXPECT_EQ(f.budget.used(), 65u);  // the prefix and room for the 60 bytes announced, never more
  // Growing past the budget refuses the stream that grows...
  ASSERT_TRUE(f.Feed(RequestHeaders(3) + Frame(kData, 0, 3, MessagePrefix(100) + std::string(45, 'b'))).ok());
  std::vector<OutFrame> out = f.Output();
  const OutFrame* rst = f.Find(out, kRst, 3);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(RstCode(*rst), uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(f.budget.used(), 65u);
  // ... and a spent budget refuses new streams at their headers.
  ByteBudget other(10);
  ASSERT_TRUE(other.TryTake(10));
  Recorder ev;
  ServerCodec c2(CodecOptions{}, other, ev);
  ASSERT_TRUE(c2.Start().ok());
  const std::string in = Preface() + RequestHeaders(1) + Frame(kData, kEndStream, 1, Message("x"));
  ASSERT_TRUE(c2.Feed(reinterpret_cast<const uint8_t*>(in.data()), in.size()).ok());
  std::string raw;
  ASSERT_TRUE(c2.TakeOutput(&raw, SIZE_MAX).ok());
  bool refused = false;
  for (const OutFrame& o : ParseOutput(raw)) refused |= o.type == kRst && o.id == 1 && RstCode(o) == NGHTTP2_REFUSED_STREAM;
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ev.requests.empty());
}

TEST(CodecTest, RequestTheDriverRefusesIsResetAndReleased) {
  Fixture f;
  f.ev.refuse_requests = true;
  ASSERT_TRUE(f.Feed(Preface() + RequestHeaders(1) + Frame(kData, kEndStream, 1, Message("x"))).ok());
  const std::vector<OutFrame> out = f.Output();
  const OutFrame* rst = f.Find(out, kRst, 1);
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(RstCode(*rst), uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_EQ(f.budget.used(), 0u);
}

}  // namespace
}  // namespace grpc
