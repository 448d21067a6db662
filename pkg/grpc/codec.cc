#include "pkg/grpc/codec.h"

#include <algorithm>
#include <cstring>

#include "pkg/grpc/wire.h"

namespace grpc {

struct ServerCodec::Stream {
  Stream(int32_t i, size_t max_message, ByteBudget* budget) : id(i), reader(max_message), charge(budget) {}

  const int32_t id;
  // Request side.
  std::string method, path, content_type, encoding;
  size_t header_bytes = 0;
  bool rejected = false;  // reset or answered by us: ignore the rest of it
  const MethodHandler* handler = nullptr;
  MessageReader reader;
  BudgetCharge charge;    // reader's bytes against the budget
  size_t kept = 0;        // bytes reader holds (prefix and body)
  size_t uncredited = 0;  // bytes received whose stream credit is held back
  bool client_done = false;  // END_STREAM received
  bool handed_over = false;  // the request went to the driver
  bool answered = false;     // an answer was submitted
  // Answer side, read by ReadBody: the 5-byte message prefix, then the
  // handler's answer, moved here as it is (no framed copy of a big answer).
  std::string prefix;
  std::string out;
  size_t out_off = 0;  // bytes of prefix + out already handed to the session
};

namespace {

constexpr uint32_t kMaxFrameSize = 16384;
// An answer body this big or bigger sets the trim hint once freed.
constexpr size_t kTrimAfter = 256 * 1024;

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

ServerCodec* Self(void* user) { return static_cast<ServerCodec*>(user); }

base::Error Http2Error(int rv) { return base::Error(std::string("http2: ") + nghttp2_strerror(rv)); }

}  // namespace

ServerCodec::ServerCodec(const CodecOptions& options, ByteBudget& budget, CodecEvents& events)
    : options_(options), budget_(budget), events_(events) {}

ServerCodec::~ServerCodec() {
  // Streams give their bytes back to the budget as they go.
  streams_.clear();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

base::Status ServerCodec::Start() {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Error("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_error_callback2(cbs, OnError);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return base::Error("http2: out of memory");
  }
  // Closed streams are not kept for priority bookkeeping: it bounds the
  // memory a reset storm can pin.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Credit goes back when we let go of the bytes, not when nghttp2 hands
  // them to us (see the header).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Http2Error(rv);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_list_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window_size},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(options_.connection_window_size));
  // Credit is given back by hand (GiveConnectionCredit, Credit).
  return base::Ok();
}

base::Status ServerCodec::Feed(const uint8_t* data, size_t n) {
  return ack_filter_.Filter(data, n, [this](const uint8_t* run, size_t len) -> base::Status {
    const ssize_t rv = nghttp2_session_mem_recv(session_, run, len);
    if (rv < 0) return Http2Error(static_cast<int>(rv));
    return base::Ok();
  });
}

base::Status ServerCodec::TakeOutput(std::string* out, size_t limit) {
  while (out->size() < limit) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Http2Error(static_cast<int>(n));
    if (n == 0) break;
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return base::Ok();
}

bool ServerCodec::Finished() const {
  return session_ == nullptr || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

void ServerCodec::Answer(int32_t stream_id, const Status& status, std::string response) {
  Stream* s = Find(stream_id);
  if (s == nullptr || s->answered) return;
  Submit(*s, status, std::move(response));
}

ServerCodec::Stream* ServerCodec::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int ServerCodec::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  ServerCodec* c = Self(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>(frame->hd.stream_id, c->options_.max_receive_message, &c->budget_);
  // With the budget spent, a new stream would only add to it.
  if (c->budget_.Exhausted()) {
    s->rejected = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
  c->streams_[frame->hd.stream_id] = std::move(s);
  return 0;
}

int ServerCodec::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  ServerCodec* c = Self(user);
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->rejected) return 0;
  // The list-size limit we advertise is enforced here; nghttp2 only bounds
  // single fields.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c->options_.max_header_list_size) {
    s->rejected = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_FRAME_SIZE_ERROR);
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // client trailers carry nothing we use
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") s->method = v;
  else if (n == ":path") s->path = v;
  else if (n == "content-type") s->content_type = v;
  else if (n == "grpc-encoding") s->encoding = v;
  return 0;
}

int ServerCodec::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  ServerCodec* c = Self(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !c->handshake_done_) {
    c->handshake_done_ = true;
    c->events_.OnHandshake();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->rejected) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c->OnRequestHeaders(*s);
  // END_STREAM on the request HEADERS is an empty body, not a call that
  // waits for ever.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s = c->Find(frame->hd.stream_id);  // an answer above may have closed it
    if (s != nullptr) c->OnRequestEnd(*s);
  }
  return 0;
}

void ServerCodec::OnRequestHeaders(Stream& s) {
  if (s.method != "POST") {
    Submit(s, Status(Code::kInternal, "Received a HEADERS frame with :method " + Quote(s.method) +
                                          " which should be POST"),
           "", 405);
    return;
  }
  if (!IsGrpcContentType(s.content_type)) {
    Submit(s, Status(Code::kInvalidArgument, "invalid gRPC request content-type " + Quote(s.content_type)), "",
           415);
    return;
  }
  if (!s.encoding.empty() && s.encoding != "identity") {
    Submit(s, Status(Code::kUnimplemented, "grpc: Decompressor is not installed for grpc-encoding " +
                                               Quote(s.encoding)),
           "");
    return;
  }
  Status routed = events_.Route(s.path, &s.handler);
  if (!routed.ok()) Submit(s, routed, "");
}

void ServerCodec::OnRequestEnd(Stream& s) {
  s.client_done = true;
  if (s.handed_over || s.answered || s.rejected) return;
  Status st = s.reader.AtEnd();
  if (!st.ok()) Submit(s, st, "");
}

int ServerCodec::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                             void* user) {
  ServerCodec* c = Self(user);
  Stream* s = c->Find(id);
  if (s == nullptr || s->rejected || s->handed_over || s->answered) {
    // Bytes nobody keeps: the connection's credit goes back at once; the
    // stream's is not needed, we are done with it.
    c->GiveConnectionCredit(len);
    return 0;
  }
  c->OnData(*s, data, len);
  return 0;
}

void ServerCodec::OnData(Stream& s, const uint8_t* data, size_t len) {
  const size_t before = s.reader.buffered(), held_before = s.reader.held();
  Status st = s.reader.Feed(std::string_view(reinterpret_cast<const char*>(data), len));
  const size_t kept = s.reader.buffered() - before;  // bytes past the message are not kept
  // The budget is charged with the memory the buffer holds, not only the
  // bytes in it.
  const size_t grown = s.reader.held() - held_before;
  s.kept += kept;
  buffered_ += kept;
  // The connection's credit goes back at once; what bounds memory is the
  // streams' credit (see CreditStreams) and the connection's cap.
  GiveConnectionCredit(len);
  s.uncredited += len;
  if (!st.ok()) {
    Submit(s, st, "");
    return;
  }
  if (!s.charge.Grow(grown) || buffered_ > options_.max_buffered_per_connection) {
    // The process-wide budget is spent, or the peer pushed this connection
    // past its cap through the windows every new stream starts with.
    Refuse(s, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (s.reader.done()) {
    HandOver(s);
    return;
  }
  CreditStreams();
}

void ServerCodec::HandOver(Stream& s) {
  Request req;
  req.stream_id = s.id;
  req.handler = s.handler;
  req.path = s.path;
  req.message = s.reader.take_message();
  req.charge = std::move(s.charge);
  s.charge = BudgetCharge(&budget_);
  s.handed_over = true;
  Release(s);
  if (!events_.OnRequest(req)) Refuse(s, NGHTTP2_REFUSED_STREAM);
}

bool ServerCodec::Open(const Stream& s) { return !s.rejected && !s.handed_over && !s.answered; }

ServerCodec::Stream* ServerCodec::Oldest() {
  for (auto& [id, s] : streams_) {
    if (Open(*s)) return s.get();
  }
  return nullptr;
}

size_t ServerCodec::Window(const Stream& s) const {
  const int32_t w = nghttp2_session_get_stream_local_window_size(session_, s.id);
  return w > 0 ? static_cast<size_t>(w) : 0;
}

size_t ServerCodec::Exposure() const {
  size_t sum = 0;
  for (auto& [id, s] : streams_) {
    if (Open(*s)) sum += Window(*s);
  }
  return sum;
}

void ServerCodec::Credit(Stream& s) {
  // Batched up to half the initial window, as nghttp2 would: a small
  // request's stream ends before any WINDOW_UPDATE is due, so its answer
  // leaves alone. Only an open stream needs credit.
  if (!Open(s) || s.uncredited < options_.initial_window_size / 2) return;
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, s.id, static_cast<int32_t>(s.uncredited));
  s.uncredited = 0;
}

void ServerCodec::CreditStreams() {
  // The oldest unfinished stream always gets its credit back, so it can
  // finish. Another stream gets its credit only while what is buffered,
  // plus what every stream may still send, plus what the oldest still
  // needs beyond its window stays under the cap: then the oldest always
  // has room to finish, and the rest wait their turn.
  Stream* oldest = Oldest();
  if (oldest == nullptr) return;
  Credit(*oldest);
  const size_t announced = oldest->reader.announced();
  const size_t total = announced != 0 ? announced + kPrefixSize : options_.max_receive_message + kPrefixSize;
  const size_t remaining = total > oldest->kept ? total - oldest->kept : 0;
  const size_t window = Window(*oldest);
  const size_t need = remaining > window ? remaining - window : 0;
  size_t committed = buffered_ + Exposure() + need;
  for (auto& [id, s] : streams_) {
    if (s.get() == oldest || !Open(*s) || s->uncredited == 0) continue;
    if (committed + s->uncredited > options_.max_buffered_per_connection) break;
    committed += s->uncredited;
    Credit(*s);
  }
}

void ServerCodec::GiveConnectionCredit(size_t n) {
  // The connection's credit goes back as bytes arrive (nghttp2 announces it
  // in batches of half the window): memory is bounded by the streams'
  // credit and the cap instead.
  if (n > 0) nghttp2_session_consume_connection(session_, n);
}

void ServerCodec::Refuse(Stream& s, uint32_t code) {
  s.rejected = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  Release(s);
}

void ServerCodec::Release(Stream& s) {
  const bool was_partial = s.kept > 0;
  buffered_ -= s.kept;
  s.kept = 0;
  s.reader.Drop();
  s.charge.Reset();
  if (was_partial) CreditStreams();  // room again for the streams held back
}

void ServerCodec::Submit(Stream& s, const Status& status, std::string response, int http_status) {
  s.answered = true;
  if (!s.handed_over) Release(s);  // an early answer: the request's bytes are not needed
  const std::string http = std::to_string(http_status);
  std::string content_type_storage;
  const std::string_view content_type = ResponseContentType(s.content_type, &content_type_storage);
  if (status.ok()) {
    s.prefix = MessagePrefix(response.size());
    s.out = std::move(response);
    const nghttp2_nv hdrs[] = {Nv(":status", http), Nv("content-type", content_type)};
    nghttp2_data_provider body;
    body.source.ptr = &s;
    body.read_callback = ReadBody;
    nghttp2_submit_response(session_, s.id, hdrs, std::size(hdrs), &body);
    return;
  }
  // Trailers-Only: one HEADERS frame with END_STREAM.
  const std::string code = std::to_string(static_cast<int>(status.code()));
  // Most messages are plain text and go out without an encoded copy.
  std::string encoded;
  std::string_view message = status.message();
  if (NeedsPercentEncoding(message)) message = encoded = PercentEncode(message);
  const nghttp2_nv hdrs[] = {Nv(":status", http), Nv("content-type", content_type), Nv("grpc-status", code),
                             Nv("grpc-message", message)};
  nghttp2_submit_response(session_, s.id, hdrs, std::size(hdrs), nullptr);
}

ssize_t ServerCodec::ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
  auto* s = static_cast<Stream*>(source->ptr);
  const size_t total = s->prefix.size() + s->out.size();
  size_t n = 0;
  while (n < len && s->out_off < total) {
    const bool in_prefix = s->out_off < s->prefix.size();
    const std::string& part = in_prefix ? s->prefix : s->out;
    const size_t off = in_prefix ? s->out_off : s->out_off - s->prefix.size();
    const size_t k = std::min(len - n, part.size() - off);
    std::memcpy(buf + n, part.data() + off, k);
    n += k;
    s->out_off += k;
  }
  if (s->out_off == total) {
    // Trailers must follow in their own HEADERS frame with END_STREAM.
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {Nv("grpc-status", "0"), Nv("grpc-message", "")};
    nghttp2_submit_trailer(session, id, trailers, std::size(trailers));
    if (s->out.capacity() >= kTrimAfter) Self(user)->trim_hint_ = true;
    std::string().swap(s->out);
  }
  return static_cast<ssize_t>(n);
}

int ServerCodec::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  ServerCodec* c = Self(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && c->last_error_.empty()) {
    c->last_error_ = std::string("connection refused with ") + nghttp2_http2_strerror(frame->goaway.error_code);
  }
  if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  // Answered before the client finished sending: end its upload once the
  // trailers are out (after them, never before).
  if (s != nullptr && !s->client_done) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int ServerCodec::OnError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
  Self(user)->last_error_.assign(msg, len);
  return 0;
}

int ServerCodec::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  ServerCodec* c = Self(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  c->Release(*it->second);
  const bool had_call = it->second->handed_over;
  c->streams_.erase(it);
  if (had_call) c->events_.OnStreamClosed(id);
  return 0;
}

}  // namespace grpc
