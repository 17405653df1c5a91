#pragma once

#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

// Publishes one endpoint of the platform's local transport and hands each
// accepted peer of the same user to the Ipc::IServerListener it was made for.
// That listener must outlive this object, or at least its Stop: Stop ends
// with listener.Disconnected(), so the owner stops this object explicitly
// before it starts tearing the listener down. Start and Stop may be called
// from any thread except the accept thread (not from inside ClientConnected).
class WIREX_INTERNAL_API LocalListener {
 public:
  virtual ~LocalListener();

  // Takes the endpoint and starts accepting. Throws std::runtime_error when
  // a live server already holds it or it cannot be set up; std::logic_error
  // when already started or called on the accept thread.
  virtual void Start() = 0;
  // Stops accepting and joins the accept thread, gives the endpoint up, then
  // calls listener.Disconnected() with no lock held. Idempotent; connections
  // already handed over are not touched.
  virtual void Stop() = 0;

  virtual const std::string& Path() const = 0;
};

}  // namespace brix::corekit::wirex
