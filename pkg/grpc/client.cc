#include "pkg/grpc/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/grpc/wire.h"

namespace grpc {

// One client session. Three kinds of threads share it: the reader thread
// reads the Conn and feeds nghttp2, the writer thread takes nghttp2's output
// and writes it to the Conn, and callers submit streams and wait for their
// completion. mu_ guards the session, the call table and every Pending in
// it; nghttp2 runs the callbacks inside mem_recv/mem_send, which are only
// called under mu_. The Conn is written outside mu_ and only by the writer
// thread, so a write that waits for flow-control credit (HTTP/2, yamux or a
// full socket buffer) never stops the reader: reading is what brings that
// credit back, and a peer blocked writing its answers to us only moves on
// once we read them.
class Client::Impl {
 public:
  explicit Impl(std::unique_ptr<backend::Conn> conn) : conn_(std::move(conn)) {}
  ~Impl();
  base::Status Start() EXCLUDES(mu_);
  Status Call(std::string_view method, std::string_view request, std::string* response,
              std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  struct Pending {
    std::string out;  // framed request
    size_t out_off = 0;
    std::string in;   // response DATA bytes
    std::string grpc_status, grpc_message, http_status;
    bool done = false;
    uint32_t rst = 0;
  };
  void ReadLoop() EXCLUDES(mu_);
  void WriteLoop() EXCLUDES(mu_);
  // Moves the session's pending frames (up to a batch) into *out.
  base::Status TakeOutput(std::string* out) REQUIRES(mu_);
  // Tells the writer thread that the session has frames to send.
  void WantWrite() REQUIRES(mu_);
  // Ends the connection: calls fail, both threads stop.
  void Shutdown() EXCLUDES(mu_);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  // Read by the reader thread only; written by Start before the threads run
  // and then by the writer thread only; closed from any thread.
  const std::unique_ptr<backend::Conn> conn_;
  base::Mutex mu_;  // guards the block below
  base::CondVar cv_;  // signalled when a call completes and when the session dies
  base::CondVar write_cv_;  // signalled when want_write_ is set and when the session dies
  nghttp2_session* session_ GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, Pending*> calls_ GUARDED_BY(mu_);
  bool want_write_ GUARDED_BY(mu_) = false;  // the session may have frames to send
  bool dead_ GUARDED_BY(mu_) = false;
  std::thread reader_, writer_;  // started by Start, joined by the destructor
};

namespace {
// Frames taken from the session per write: big enough that a large request
// leaves in few writes, small enough that mu_ is not held long.
constexpr size_t kWriteBatch = 256 * 1024;

nghttp2_nv Nv(std::string_view n, std::string_view v) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}
}  // namespace

Client::Impl::~Impl() {
  Shutdown();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  base::MutexLock lock(mu_);
  if (session_ != nullptr) nghttp2_session_del(session_);
}

base::Status Client::Impl::Start() {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Error("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  base::MutexLock lock(mu_);
  const int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Error(std::string("http2: ") + nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 * 1024 * 1024}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 * 1024 * 1024);
  // The preface goes out here, before the threads start, so that a dead
  // connection fails Make rather than the first call.
  std::string preface;
  BASE_RETURN_IF_ERROR(TakeOutput(&preface));
  lock.Unlock();
  BASE_RETURN_IF_ERROR(conn_->Write(preface.data(), preface.size()));
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
  return base::Ok();
}

base::Status Client::Impl::TakeOutput(std::string* out) {
  want_write_ = false;
  while (out->size() < kWriteBatch) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return base::Ok();
    // data is only valid until the next mem_send, hence the copy.
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  want_write_ = true;  // the batch is full; there may be more
  return base::Ok();
}

void Client::Impl::WantWrite() {
  want_write_ = true;
  write_cv_.NotifyOne();
}

void Client::Impl::Shutdown() {
  {
    base::MutexLock lock(mu_);
    dead_ = true;
    cv_.NotifyAll();
    write_cv_.NotifyAll();
  }
  // Outside mu_: closing may wait for the transport (e.g. a yamux FIN).
  conn_->Close();
}

void Client::Impl::ReadLoop() {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    base::Result<size_t> n = conn_->Read(buf.data(), buf.size());
    base::MutexLock lock(mu_);
    if (dead_ || !n.ok() || *n == 0 || nghttp2_session_mem_recv(session_, buf.data(), *n) < 0) break;
    // Window updates for what we just read, SETTINGS and PING acks.
    if (nghttp2_session_want_write(session_) != 0) WantWrite();
  }
  Shutdown();
}

void Client::Impl::WriteLoop() {
  std::string out;
  for (;;) {
    out.clear();
    {
      base::MutexLock lock(mu_);
      while (!dead_ && !want_write_) write_cv_.Wait(mu_);
      if (dead_ || !TakeOutput(&out).ok()) break;
    }
    if (!out.empty() && !conn_->Write(out.data(), out.size()).ok()) break;
  }
  Shutdown();
}

Status Client::Impl::Call(std::string_view method, std::string_view request, std::string* response,
                          std::chrono::milliseconds timeout) {
  Pending p;
  p.out = MessagePrefix(request.size());
  p.out.append(request);
  const nghttp2_nv hdrs[] = {Nv(":method", "POST"),          Nv(":scheme", "http"),
                             Nv(":path", method),            Nv(":authority", "localhost"),
                             Nv("content-type", "application/grpc"), Nv("te", "trailers")};
  // ReadBody finds p through calls_ by stream id, so that a call that gave
  // up leaves nothing behind for the session to read.
  nghttp2_data_provider body;
  body.source.ptr = nullptr;
  body.read_callback = ReadBody;
  // A time-out past any practical wait means none (and must not overflow the clock).
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      timeout >= std::chrono::hours(24 * 365 * 10) ? Clock::time_point::max() : Clock::now() + timeout;
  base::MutexLock lock(mu_);
  if (dead_) return Status(Code::kUnavailable, "connection closed");
  const int32_t id = nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &body, nullptr);
  if (id < 0) return Status(Code::kInternal, std::string("http2: ") + nghttp2_strerror(id));
  calls_[id] = &p;
  WantWrite();
  bool finished = true;
  while (!p.done && !dead_) {
    if (!cv_.WaitUntil(mu_, deadline)) {
      finished = p.done || dead_;
      break;
    }
  }
  if (!p.done) {
    // The session must forget p before it goes out of scope.
    calls_.erase(id);
    if (!dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      WantWrite();
    }
    if (!finished) return Status(Code::kDeadlineExceeded, "context deadline exceeded");
    return Status(Code::kUnavailable, "connection closed");
  }
  if (p.grpc_status.empty()) {
    if (p.rst != 0) return Status(Code::kInternal, "stream reset with code " + std::to_string(p.rst));
    return Status(Code::kUnknown, "missing grpc-status (http status " + p.http_status + ")");
  }
  const Status st(static_cast<Code>(std::atoi(p.grpc_status.c_str())), PercentDecode(p.grpc_message));
  if (!st.ok()) return st;
  MessageReader reader(SIZE_MAX);
  Status framed = reader.Feed(p.in);
  if (!framed.ok()) return framed;
  if (!reader.done()) return reader.AtEnd();
  *response = reader.take_message();
  return st;
}

ssize_t Client::Impl::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                               nghttp2_data_source*, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->mu_.AssertHeld();  // called back from mem_send, under mu_
  auto it = self->calls_.find(id);
  // The call gave up (its RST_STREAM is queued): end the stream, send nothing.
  if (it == self->calls_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Pending* p = it->second;
  const size_t n = std::min(len, p->out.size() - p->out_off);
  std::memcpy(buf, p->out.data() + p->out_off, n);
  p->out_off += n;
  if (p->out_off == p->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Client::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
                           const uint8_t* value, size_t vlen, uint8_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->mu_.AssertHeld();  // called back from mem_recv, under mu_
  auto it = self->calls_.find(frame->hd.stream_id);
  if (it == self->calls_.end()) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), nlen);
  const std::string v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":status") it->second->http_status = v;
  else if (n == "grpc-status") it->second->grpc_status = v;
  else if (n == "grpc-message") it->second->grpc_message = v;
  return 0;
}

int Client::Impl::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->mu_.AssertHeld();  // called back from mem_recv, under mu_
  auto it = self->calls_.find(id);
  if (it != self->calls_.end()) it->second->in.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Client::Impl::OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->mu_.AssertHeld();  // called back from mem_recv/mem_send, under mu_
  auto it = self->calls_.find(id);
  if (it == self->calls_.end()) return 0;
  it->second->rst = error_code;
  it->second->done = true;
  self->calls_.erase(it);
  self->cv_.NotifyAll();
  return 0;
}

base::Result<std::unique_ptr<Client>> Client::Make(std::unique_ptr<backend::Conn> conn) {
  auto impl = std::make_unique<Impl>(std::move(conn));
  BASE_RETURN_IF_ERROR(impl->Start());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Status Client::Call(std::string_view full_method, std::string_view request, std::string* response,
                    std::chrono::milliseconds timeout) {
  return impl_->Call(full_method, request, response, timeout);
}

}  // namespace grpc
