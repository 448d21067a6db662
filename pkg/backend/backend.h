// BackEnd: how the serve loop obtains one stream listener per serve cycle.
//
// The object is made once at start-up; Listen and Teardown are called from the
// main thread only, one at a time. Listen may block (the serial-port backend
// waits for the host end). A failed Listen has released whatever it acquired;
// Teardown is called once after each cycle whose Listen succeeded, after the
// server has closed the listener, and its error is ignored by the caller.
#pragma once

#include <memory>

#include "base/result.h"
#include "pkg/backend/conn.h"

namespace backend {

class BackEnd {
 public:
  virtual ~BackEnd() = default;
  virtual base::Result<std::unique_ptr<Listener>> Listen() = 0;
  virtual base::Status Teardown() = 0;
};

}  // namespace backend
