#include "pkg/grpc/connection.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "pkg/grpc/wire.h"
#include "pkg/grpc/worker_pool.h"

namespace grpc {

struct Connection::Stream : CallContext {
  Stream(Connection* c, int32_t i, size_t max_message) : conn(c), id(i), reader(max_message) {}

  std::string_view FullMethod() const override { return path; }
  bool Cancelled() const override { return cancelled.load(); }
  Status Intercept(const std::function<Status()>& next) override {
    return conn->server_.RunInterceptor(*this, next);
  }

  Connection* const conn;
  const int32_t id;
  // Request side, filled by the reader thread under mu_.
  std::string method, path, content_type, encoding;
  size_t header_bytes = 0;
  bool rejected = false;  // reset by us; ignore the rest of it
  const MethodHandler* handler = nullptr;
  MessageReader reader;
  bool client_done = false;  // END_STREAM received
  bool started = false;      // the call's thread was launched
  bool answered = false;     // the answer was submitted
  std::atomic<bool> cancelled{false};
  // Answer side, read by ReadBody: the 5-byte message prefix, then the
  // handler's answer, moved here as it is (no framed copy of a big answer).
  std::string prefix;
  std::string out;
  size_t out_off = 0;  // bytes of prefix + out already handed to the session
};

namespace {

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

Connection* Self(void* user) { return static_cast<Connection*>(user); }

}  // namespace

Connection::Connection(const Server& server, backend::Conn& conn, Timer& timer)
    : server_(server), conn_(conn), inline_(dynamic_cast<backend::InlineConn*>(&conn)), timer_(timer) {}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

base::Status Connection::Setup() {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Error("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_error_callback2(cbs, OnError);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Closed streams are not kept for priority bookkeeping: it bounds the
  // memory a reset storm can pin.
  nghttp2_option_set_no_closed_streams(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Error(std::string("http2: ") + nghttp2_strerror(rv));

  const ServerOptions& o = server_.options();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.max_header_list_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.initial_window_size},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(o.connection_window_size));
  return base::Ok();
}

base::Status Connection::Run() {
  base::Status result;
  {
    base::MutexLock lock(mu_);
    handshake_timer_ = timer_.Arm(server_.options().handshake_timeout, [this] {
      closed_by_timer_ = "no HTTP/2 handshake within the deadline";
      conn_.Close();
    });
    result = Setup();
    if (result.ok()) result = Flush();
  }
  if (result.ok() && inline_ != nullptr) inline_->SetInlineReceiver(&receiver_);
  std::vector<uint8_t> buf(64 * 1024);
  while (result.ok()) {
    base::Result<size_t> n = conn_.Read(buf.data(), buf.size());
    if (!n.ok()) {
      result = std::move(n).error();
      break;
    }
    if (*n == 0) break;  // end of stream: the peer is gone
    base::MutexLock lock(mu_);
    if (closed_) break;
    const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      result = base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) (void)Flush();  // the GOAWAY, if any
      break;
    }
    result = Flush();
    if (result.ok() && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // The session is over: GOAWAY exchanged, or a protocol error of the
      // peer answered with GOAWAY.
      if (!last_http2_error_.empty()) result = base::Error("http2: " + last_http2_error_);
      break;
    }
  }
  // Not under mu_: this waits for a running OnInlineBytes, which may be
  // about to take mu_.
  if (inline_ != nullptr) inline_->SetInlineReceiver(nullptr);
  uint64_t handshake_timer;
  {
    base::MutexLock lock(mu_);
    handshake_timer = handshake_timer_;
  }
  if (handshake_timer != 0) timer_.Cancel(handshake_timer);
  base::MutexLock lock(mu_);
  // Report the cause, not the symptom: a deadline or a failed write closes
  // the Conn, which the reader then sees as a failed read.
  if (const char* why = closed_by_timer_.load(); why != nullptr) {
    result = base::Error(why);
  } else if (!write_error_.empty()) {
    result = base::Error(write_error_);
  } else if (inline_ended_) {
    result = inline_error_.empty() ? base::Status(base::Ok()) : base::Status(base::Error(inline_error_));
  }
  closed_ = true;
  for (auto& [id, s] : streams_) s->cancelled = true;
  conn_.Close();
  // Calls hold the streams and this object; wait for them before the
  // session goes away. Their answers are dropped.
  while (calls_running_ != 0) calls_done_.Wait(mu_);
  return result;
}

base::Status Connection::Flush(bool on_receiver) {
  // Everything nghttp2 has to send goes out in as few writes as possible:
  // an answer's HEADERS, DATA and trailers (and a RST_STREAM after them)
  // make one write, so one yamux frame and one system call, instead of one
  // of each per HTTP/2 frame. nghttp2's buffer is reused by the next
  // mem_send, hence the copy; a frame of kCoalesceLimit or more found with
  // nothing pending is written from that buffer as it is.
  out_.clear();
  base::Status st;
  for (;;) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      st = base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) {
      if (!out_.empty()) st = Emit(out_.data(), out_.size(), on_receiver);
      break;
    }
    if (out_.empty() && static_cast<size_t>(n) >= kCoalesceLimit) {
      st = Emit(data, static_cast<size_t>(n), on_receiver);
      if (!st.ok()) break;
      continue;
    }
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out_.size() < kCoalesceLimit) continue;
    st = Emit(out_.data(), out_.size(), on_receiver);
    out_.clear();
    if (!st.ok()) break;
  }
  // Small answers keep reusing the buffer; one grown by a big answer goes.
  if (out_.capacity() > kKeepOutCapacity) std::string().swap(out_);
  if (st.ok()) TrimIfPending();
  return st;
}

base::Status Connection::Emit(const void* data, size_t n, bool on_receiver) {
  if (draining_) {
    pending_out_.append(static_cast<const char*>(data), n);
    return base::Ok();
  }
  if (!on_receiver) return Write(data, n);
  base::Result<bool> done = inline_->TryWrite(data, n);
  if (!done.ok()) {
    closed_ = true;
    if (write_error_.empty()) write_error_ = done.error().Text();
    return std::move(done).error();
  }
  if (*done) return base::Ok();
  // The receiving thread must not wait, least of all for credit that only
  // it can bring: a worker writes this, and what follows queues behind it.
  pending_out_.assign(static_cast<const char*>(data), n);
  draining_ = true;
  calls_running_++;
  server_.workers_->Run([this] { Drain(); });
  return base::Ok();
}

void Connection::Drain() {
  base::MutexLock lock(mu_);
  // mu_ is held throughout, so nothing is appended meanwhile. After a
  // failed write the rest is dropped; a closed Conn fails at once.
  if (write_error_.empty() && !pending_out_.empty() && !Write(pending_out_.data(), pending_out_.size()).ok()) {
    conn_.Close();  // wakes the reader, which ends the connection
  }
  std::string().swap(pending_out_);
  draining_ = false;
  calls_running_--;
  calls_done_.NotifyAll();
}

void Connection::CloseOnWorker() {
  calls_running_++;
  server_.workers_->Run([this] {
    conn_.Close();  // wakes the reader, which ends the connection
    base::MutexLock lock(mu_);
    calls_running_--;
    calls_done_.NotifyAll();
  });
}

bool Connection::OnInlineBytes(const uint8_t* data, size_t n) {
  // A worker may hold mu_ while it waits for credit that this thread
  // brings: then the bytes go to Run, which may wait.
  std::unique_lock<std::mutex> lock(mu_.native(), std::try_to_lock);
  if (!lock.owns_lock()) return false;
  mu_.AssertHeld();
  // Until the handshake is done, Run takes everything: cancelling the
  // handshake timer may wait for its callback.
  if (handshake_timer_ != 0) return false;
  if (closed_ || inline_ended_) return true;  // ending: dropped, as Run would
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) {
    inline_ended_ = closed_ = true;
    inline_error_ = std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv));
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) (void)Flush(true);  // the GOAWAY, if any
    CloseOnWorker();
    return true;
  }
  if (!Flush(true).ok()) {
    CloseOnWorker();
  } else if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    // The session is over (see Run).
    inline_ended_ = closed_ = true;
    if (!last_http2_error_.empty()) inline_error_ = "http2: " + last_http2_error_;
    CloseOnWorker();
  }
  return true;
}

base::Status Connection::Write(const void* data, size_t n) {
  // A peer that stops reading would block this write, and with it the
  // connection, for ever; the stall timer closes the Conn instead.
  const uint64_t t = timer_.Arm(server_.options().write_stall_timeout, [this] {
    closed_by_timer_ = "peer stopped reading: write stalled past the deadline";
    conn_.Close();
  });
  base::Status st = conn_.Write(data, n);
  timer_.Cancel(t);
  if (!st.ok()) {
    closed_ = true;
    if (write_error_.empty()) write_error_ = st.error().Text();
  }
  return st;
}

Connection::Stream* Connection::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams_[frame->hd.stream_id] =
      std::make_shared<Stream>(c, frame->hd.stream_id, c->server_.options().max_receive_message);
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->rejected) return 0;
  // The list-size limit we advertise is enforced here; nghttp2 only bounds
  // single fields.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c->server_.options().max_header_list_size) {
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

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      c->handshake_timer_ != 0) {
    c->timer_.Cancel(c->handshake_timer_);
    c->handshake_timer_ = 0;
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

void Connection::OnRequestHeaders(Stream& s) {
  if (s.method != "POST") {
    Answer(s, Status(Code::kInternal, "Received a HEADERS frame with :method " + Quote(s.method) +
                                          " which should be POST"),
           "", 405);
    return;
  }
  if (!IsGrpcContentType(s.content_type)) {
    Answer(s, Status(Code::kInvalidArgument, "invalid gRPC request content-type " + Quote(s.content_type)), "",
           415);
    return;
  }
  if (!s.encoding.empty() && s.encoding != "identity") {
    Answer(s, Status(Code::kUnimplemented, "grpc: Decompressor is not installed for grpc-encoding " +
                                               Quote(s.encoding)),
           "");
    return;
  }
  Status routed = server_.Route(s.path, &s.handler);
  if (!routed.ok()) Answer(s, routed, "");
}

void Connection::OnRequestEnd(Stream& s) {
  s.client_done = true;
  if (s.started || s.answered) return;
  Status st = s.reader.AtEnd();
  if (!st.ok()) Answer(s, st, "");
}

int Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  Stream& s = *it->second;
  if (s.rejected || s.started || s.answered) return 0;
  Status st = s.reader.Feed(std::string_view(reinterpret_cast<const char*>(data), len));
  if (!st.ok()) {
    c->Answer(s, st, "");
  } else if (s.reader.done()) {
    c->StartCall(it->second);
  }
  return 0;
}

void Connection::StartCall(const std::shared_ptr<Stream>& s) {
  // Calls of streams the client already reset may still be running; past
  // the stream limit new calls are refused until they finish.
  if (calls_running_ >= server_.options().max_concurrent_streams) {
    s->rejected = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  s->started = true;
  calls_running_++;
  server_.workers_->Run(
      [this, s, request = s->reader.take_message()]() mutable { RunCall(s, std::move(request)); });
}

void Connection::RunCall(std::shared_ptr<Stream> s, std::string request) {
  std::string response;
  Status st = (*s->handler)(*s, request, &response);
  base::MutexLock lock(mu_);
  if (!closed_ && !s->cancelled) {
    if (st.ok() && response.size() > server_.options().max_send_message) {
      st = Status(Code::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                std::to_string(response.size()) + " vs. " +
                                                std::to_string(server_.options().max_send_message) + ")");
      response.clear();
    }
    Answer(*s, st, std::move(response));
    base::Status flushed = Flush();
    if (!flushed.ok()) conn_.Close();  // wakes the reader, which ends the connection
  }
  calls_running_--;
  calls_done_.NotifyAll();
}

void Connection::Answer(Stream& s, const Status& status, std::string response, int http_status) {
  s.answered = true;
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

ssize_t Connection::ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* source, void* user) {
  Self(user)->mu_.AssertHeld();  // nghttp2 calls back from mem_send, under mu_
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
    Self(user)->Release(s->out);
  }
  return static_cast<ssize_t>(n);
}

void Connection::Release(std::string& body) {
  const bool big = body.capacity() >= kTrimAfter;
  std::string().swap(body);
  if (big) trim_pending_ = true;
}

void Connection::TrimIfPending() {
  if (!trim_pending_) return;
  trim_pending_ = false;
  // A big answer leaves its pages free inside the heap, where malloc keeps
  // them for later allocations that this mostly idle daemon rarely makes:
  // without this, the memory of the largest answer ever sent stays
  // resident for the life of the process. Trimming costs a walk of the free
  // lists, paid only after big answers.
  malloc_trim(0);
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
      c->last_http2_error_.empty()) {
    c->last_http2_error_ = std::string("connection refused with ") + nghttp2_http2_strerror(frame->goaway.error_code);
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

int Connection::OnError(nghttp2_session*, int, const char* msg, size_t len, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv, under mu_
  c->last_http2_error_.assign(msg, len);
  return 0;
}

int Connection::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Connection* c = Self(user);
  c->mu_.AssertHeld();  // nghttp2 calls back from mem_recv/mem_send, under mu_
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->cancelled = true;  // a running call's answer is dropped
  c->streams_.erase(it);
  return 0;
}

}  // namespace grpc
