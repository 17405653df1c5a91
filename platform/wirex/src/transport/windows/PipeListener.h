#pragma once
// Publishes a service on its named pipe and hands each connected peer of the
// same user to an Ipc::IServerListener.

#include <memory>
#include <string>

#include "brix/corekit/wirex/Ipc/IServerListener.h"
#include "core/Internal.h"
#include "transport/LocalListener.h"

namespace brix::corekit::wirex {

// Start (see LocalListener) claims the endpoint, creates its first instance
// (private to this user, local clients only) and starts the accept thread;
// it throws std::runtime_error when a live server already serves the
// endpoint or the pipe cannot be set up. Stop cancels and closes the pending
// instance of the accept thread, then gives up the claim.
// There are no stale endpoints on Windows: a pipe and the claim on its name
// end with the last handle to them, at the latest when their process dies,
// so nothing is taken over or removed here.
class WIREX_INTERNAL_API PipeListener : public LocalListener {
 public:
  PipeListener(std::string endpoint, Ipc::IServerListener& listener);
  ~PipeListener() override;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

 private:
  // The Windows objects of one run; defined with the accept loop.
  struct Run;

  void OpenEndpoint() override;
  void WakeAcceptLoop() override;
  void CloseEndpoint() override;
  void AcceptLoop(Run& run);
  // Checks the peer of a connected instance and hands it over or closes it.
  void Admit(void* pipe);

  // Made by OpenEndpoint before the accept thread exists and destroyed by
  // CloseEndpoint after it has been joined, so that thread uses it without
  // a lock.
  std::unique_ptr<Run> run_;
};

}  // namespace brix::corekit::wirex
