// The ttrpc server: one listening socket, one accept thread, and per
// connection a writer thread and a pool of request threads (connection.h).
// Calls are dispatched by full method path through the registered table.
//
// Admission: on vsock only the host (context id 2) is served, unless
// BALSA_ALLOW_LOCAL_VSOCK=1 admits guest-local peers too (base/vsock_peer.h);
// at most Limits::max_connections connections are served at once. A peer
// refused either way is closed as soon as it is accepted, with a warning on
// standard error (at the cap: at most one a second, counting the others).
// Every connection is charged to one SharedBudget of Limits::shared_budget
// bytes as well as to its own.
//
// Lifetime: Bind, Register, Start once each, in that order, from one thread.
// Close (or the destructor) stops accepting and shuts every connection down
// at once; running calls are abandoned and their answers dropped. Threads
// that still run a call end on their own after it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "ostrel/ttrpc/connection.h"
#include "ostrel/ttrpc/method.h"

namespace ttrpc {

class Server {
 public:
  // Parses the address (address.h) and binds a listening socket to it.
  // Every connection gets the limits (connection.h: memory budgets, write and
  // frame time-outs, connection cap).
  static base::Result<std::unique_ptr<Server>> Bind(std::string_view address, Limits limits = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The dispatch table served from Start on.
  void Register(MethodTable table);

  // fn runs each time the last open connection has ended (its socket
  // closed and its threads gone), on the accept thread; not after Close, nor
  // when a connection was opened again meanwhile. Set before Start.
  // For work that should happen while nobody is served, e.g. giving memory
  // back.
  void OnIdle(std::function<void()> fn);

  // Starts the accept thread; returns once it runs.
  base::Status Start();

  // Stops accepting and aborts every connection. Does not wait.
  void Close();

  // Close, then wait up to timeout for every thread of the server to end.
  // True when all ended.
  bool Shutdown(std::chrono::milliseconds timeout);

  // Threads of the server now running (accept, writers, request threads).
  int RunningThreads() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace ttrpc
