#include "client/InProcessChannel.h"

#include <utility>

#include "brix/corekit/wirex/RemoteCallError.h"
#include "core/Connection.h"

namespace brix::corekit::wirex {

InProcessChannel::InProcessChannel(std::shared_ptr<Connection> serverEnd) : serverEnd_(std::move(serverEnd)) {}

InProcessChannel::~InProcessChannel() { Close(); }

std::shared_ptr<Connection> InProcessChannel::ServerEnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverEnd_;
}

std::shared_ptr<ByteStream> InProcessChannel::Call(const std::shared_ptr<ByteStream>& request) {
  auto serverEnd = ServerEnd();
  if (!serverEnd) return nullptr;
  DispatchOutcome outcome = serverEnd->Dispatch(request);
  switch (outcome.kind) {
    case DispatchOutcome::Kind::kReply:
      return std::move(outcome.reply);
    case DispatchOutcome::Kind::kNotHandled:
      throw RemoteCallError("remote call not handled: the object did not handle the call");
    case DispatchOutcome::Kind::kFailed:
      throw RemoteCallError("remote call failed: " + outcome.error);
    case DispatchOutcome::Kind::kClosed:
      break;
  }
  return nullptr;
}

void InProcessChannel::Close() {
  std::shared_ptr<Connection> serverEnd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serverEnd.swap(serverEnd_);
  }
  // Outside the lock: closing drops the server end's stubs (user code).
  if (serverEnd) serverEnd->Close();
}

}  // namespace brix::corekit::wirex
