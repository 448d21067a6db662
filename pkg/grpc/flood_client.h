// A misbehaving HTTP/2 client for tests and benchmarks: over one socket it
// opens streams that each announce a message and send all of it but the
// last byte, as far as the server's flow control lets it, then stops.
// nghttp2's client session keeps it within the windows, so everything the
// server buffers is what a protocol-abiding peer can make it buffer.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "pkg/grpc/wire.h"

namespace grpc::testing {

class FloodClient {
 public:
  // Floods over fd (a connected stream socket it now owns).
  explicit FloodClient(base::Fd fd) : fd_(std::move(fd)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t error_code,
                                                                    void* user) {
      auto* self = static_cast<FloodClient*>(user);
      if (error_code == NGHTTP2_REFUSED_STREAM) self->refused_++;
      self->closed_++;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame,
                                                                  void* user) {
      auto* self = static_cast<FloodClient*>(user);
      if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        self->acks_++;
      } else {
        self->others_++;
      }
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~FloodClient() { nghttp2_session_del(session_); }

  // Opens n streams, each announcing message_size bytes and sending
  // message_size - 1 of them.
  void Open(int n, size_t message_size) {
    for (int i = 0; i < n; i++) {
      const nghttp2_nv hdrs[] = {Nv(":method", "POST"), Nv(":scheme", "http"), Nv(":path", "/t.S/Echo"),
                                 Nv(":authority", "x"), Nv("content-type", "application/grpc")};
      nghttp2_data_provider body;
      bodies_.push_back(std::make_unique<Body>(Body{MessagePrefix(message_size), message_size + kPrefixSize - 1, 0}));
      body.source.ptr = bodies_.back().get();
      body.read_callback = ReadBody;
      nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &body, nullptr);
    }
  }

  // Sends and reads until the flood is stuck, for at most limit; whether it
  // got stuck. Stuck: nothing left that the windows let it send, and a
  // PING answered with no other frame before its ACK, so the server has
  // seen every byte sent and had no credit or refusal left to give for
  // them. (A round that brings frames, or leaves something to send, is
  // followed by another.) False also when the server hangs up.
  bool PumpUntilStuck(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!Send()) return false;
      const int acks = acks_, others = others_;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      if (!Send()) return false;
      while (acks_ == acks && std::chrono::steady_clock::now() < end) {
        if (!Receive()) return false;
      }
      if (acks_ != acks && others_ == others && !nghttp2_session_want_write(session_)) return true;
    }
    return false;
  }

  int refused() const { return refused_; }
  int closed() const { return closed_; }

 private:
  // Writes whatever the session has to send; false when the socket failed.
  bool Send() {
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      if (::send(fd_.get(), data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    }
    return n == 0;
  }
  // Feeds what arrives within 10 ms to the session; false on hang-up or a
  // protocol error.
  bool Receive() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) != 1) return true;
    uint8_t buf[65536];
    const ssize_t r = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) return false;
    return nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(r)) >= 0;
  }

  struct Body {
    std::string prefix;
    size_t total;  // bytes to send in all, prefix included
    size_t sent;
  };
  static nghttp2_nv Nv(const char* n, const char* v) {
    return {(uint8_t*)n, (uint8_t*)v, strlen(n), strlen(v), NGHTTP2_NV_FLAG_NONE};
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*,
                          nghttp2_data_source* source, void*) {
    auto* b = static_cast<Body*>(source->ptr);
    if (b->sent == b->total) return NGHTTP2_ERR_DEFERRED;  // the last byte never comes
    size_t n = std::min(len, b->total - b->sent);
    for (size_t i = 0; i < n; i++) {
      const size_t at = b->sent + i;
      buf[i] = at < b->prefix.size() ? static_cast<uint8_t>(b->prefix[at]) : 'f';
    }
    b->sent += n;
    return static_cast<ssize_t>(n);
  }

  base::Fd fd_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;
  int refused_ = 0;
  int closed_ = 0;
  int acks_ = 0;    // PING ACKs received
  int others_ = 0;  // every other frame received
};

}  // namespace grpc::testing
