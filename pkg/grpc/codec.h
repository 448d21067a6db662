// The server side of one HTTP/2 connection carrying unary gRPC calls, as a
// codec: fed the peer's bytes, it reports requests through CodecEvents and
// gives back the bytes to send. No threads, locks or I/O: the connection
// driver (connection.h) serialises every use and does the reading, writing
// and call running.
//
// What the codec enforces on its own:
//   - SETTINGS first: MAX_FRAME_SIZE 16384, MAX_CONCURRENT_STREAMS,
//     MAX_HEADER_LIST_SIZE, INITIAL_WINDOW_SIZE (and the connection window).
//   - request checks: :method POST, a gRPC content-type, identity encoding,
//     the routing of events.Route, the message limit (checked on the 5-byte
//     prefix, before anything is buffered).
//   - memory: a stream's buffer grows with the bytes received, never from
//     the length a message announces. A connection's unfinished messages
//     hold at most max_buffered_per_connection: the oldest unfinished
//     stream always gets its credit back and has room to finish; another
//     gets credit only while buffered bytes, the peer's open windows and
//     what the oldest still needs fit under the cap (so concurrent large
//     uploads finish one after another instead of stalling); a stream
//     that pushes the connection past its cap with the window every new
//     stream starts with is refused (REFUSED_STREAM).
//     Every buffered byte is also charged to the process-wide budget; when
//     it is spent, new streams and growing ones are refused with
//     REFUSED_STREAM. Bytes nobody keeps give their credit back at once.
// A request stream that ends without one whole message is answered 2 "EOF"
// (nothing) or 2 "unexpected EOF" (truncated). An answer that goes out
// before the client's END_STREAM is followed by RST_STREAM(NO_ERROR).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/grpc/budget.h"
#include "pkg/grpc/settings_ack_filter.h"
#include "pkg/grpc/call.h"
#include "pkg/grpc/status.h"

namespace grpc {

struct CodecOptions {
  size_t max_receive_message = 4 * 1024 * 1024;
  uint32_t max_concurrent_streams = 100;
  uint32_t max_header_list_size = 64 * 1024;
  uint32_t initial_window_size = 1024 * 1024;
  uint32_t connection_window_size = 4 * 1024 * 1024;
  // Request bytes one connection may hold in unfinished messages; at least
  // a largest message more than the threshold for holding credit back.
  size_t max_buffered_per_connection = 16 * 1024 * 1024;
};

// One whole request, handed to the driver. charge holds the message's bytes
// against the budget until the call lets go of it.
struct Request {
  int32_t stream_id = 0;
  const MethodHandler* handler = nullptr;
  std::string path;
  std::string message;
  BudgetCharge charge;
};

class CodecEvents {
 public:
  virtual ~CodecEvents() = default;
  // A request's headers are in: sets *handler for its path, or returns the
  // status that answers it.
  virtual Status Route(std::string_view path, const MethodHandler** handler) = 0;
  // A whole request: true when the driver took it (moving from req) and will
  // Answer it; false refuses the stream with REFUSED_STREAM.
  virtual bool OnRequest(Request& req) = 0;
  // The stream is gone (reset by the client, or done): a running call's
  // answer is to be dropped.
  virtual void OnStreamClosed(int32_t stream_id) = 0;
  // The client's first SETTINGS arrived: the handshake is done.
  virtual void OnHandshake() = 0;
};

class ServerCodec {
 public:
  ServerCodec(const CodecOptions& options, ByteBudget& budget, CodecEvents& events);
  ~ServerCodec();
  ServerCodec(const ServerCodec&) = delete;
  ServerCodec& operator=(const ServerCodec&) = delete;

  // Makes the session and queues our SETTINGS. Call once, first.
  base::Status Start();
  // Feeds the peer's bytes. A protocol error returns "http2: <reason>";
  // the GOAWAY that tells the peer is then queued as output.
  base::Status Feed(const uint8_t* data, size_t n);
  // Appends output to *out until it holds at least limit bytes or nothing
  // is left to send (an answer's body is pulled only as the peer's flow
  // control allows).
  base::Status TakeOutput(std::string* out, size_t limit);
  // Answers a request handed out by OnRequest; dropped when the stream is
  // gone. status OK sends response as the one message.
  void Answer(int32_t stream_id, const Status& status, std::string response);
  // True once nothing more will be read or written (GOAWAY exchanged, or a
  // protocol error answered).
  bool Finished() const;
  // Why the peer was refused with a GOAWAY, e.g. "connection refused with
  // PROTOCOL_ERROR" or nghttp2's own text for the error; empty if never.
  const std::string& LastError() const { return last_error_; }
  // Request bytes held by this connection's unfinished messages.
  size_t Buffered() const { return buffered_; }
  // True once after a big answer's body was freed (the driver may then hand
  // free heap pages back to the system).
  bool TakeTrimHint() { return std::exchange(trim_hint_, false); }

  struct Stream;

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnError(nghttp2_session*, int, const char*, size_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  Stream* Find(int32_t id);
  void OnRequestHeaders(Stream& s);
  void OnRequestEnd(Stream& s);
  void OnData(Stream& s, const uint8_t* data, size_t len);
  void HandOver(Stream& s);
  void Submit(Stream& s, const Status& status, std::string response, int http_status = 200);
  // Refuses s with RST_STREAM(code) and lets go of what it holds.
  void Refuse(Stream& s, uint32_t code);
  // Gives back the connection credit s withholds and frees its buffer.
  void Release(Stream& s);
  // Stream credit: given back for s's received bytes.
  void Credit(Stream& s);
  // Gives back the credit held back, to the streams now allowed it.
  void CreditStreams();
  static bool Open(const Stream& s);
  Stream* Oldest();
  // What the peer may still send on s, and on every unfinished stream.
  size_t Window(const Stream& s) const;
  size_t Exposure() const;
  void GiveConnectionCredit(size_t n);

  const CodecOptions options_;
  ByteBudget& budget_;
  CodecEvents& events_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  size_t buffered_ = 0;   // bytes in unfinished messages
  bool handshake_done_ = false;
  bool trim_hint_ = false;
  std::string last_error_;
  // The server sends one SETTINGS frame (at Start).
  SettingsAckFilter ack_filter_{1};
};

}  // namespace grpc
