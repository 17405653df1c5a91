#include "client/InProcessChannel.h"

#include <cstddef>
#include <utility>

#include "brix/corekit/wirex/ByteStream.h"
#include "brix/corekit/wirex/LittleEndian.h"
#include "brix/corekit/wirex/ProxyBase.h"
#include "brix/corekit/wirex/RemoteCallError.h"
#include "brix/corekit/wirex/ReplyCarriesReferences.h"
#include "brix/corekit/wirex/ScopedCallDeadline.h"
#include "core/Connection.h"
#include "core/DeadlineNote.h"

namespace brix::corekit::wirex {

InProcessChannel::InProcessChannel(std::shared_ptr<Connection> serverEnd) : serverEnd_(std::move(serverEnd)) {}

InProcessChannel::~InProcessChannel() { Close(); }

std::shared_ptr<Connection> InProcessChannel::ServerEnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serverEnd_;
}

namespace {

// A release (its method number, the same in every family, after the object
// id and the module number) is served whatever the scope says: it waits for
// nothing here, and one left out would keep the object for the connection's
// whole life.
bool IsRelease(const ByteStream& request) {
  constexpr std::size_t kMethodAt = 5;
  return request.Size() >= kMethodAt + 4 && ReadLittleEndianInt32(request.Data() + kMethodAt) == ProxyBase::kReleaseMethod;
}

}  // namespace

std::shared_ptr<ByteStream> InProcessChannel::Call(const std::shared_ptr<ByteStream>& request) {
  auto serverEnd = ServerEnd();
  if (!serverEnd) return nullptr;
  // The call runs on this thread, so it cannot be given up once it runs:
  // a scope bounds it only by having passed before it starts. It then ends
  // as a call given up on a socket does (a scope's note); one whose reply
  // carries references closes the connection there, and here too, so that
  // what a get does past its scope does not depend on the transport.
  if (const ScopedCallDeadline* scope = ScopedCallDeadline::Current()) {
    if (ScopedCallDeadline::Clock::now() >= scope->Deadline() && !IsRelease(*request)) {
      DeadlineNote::Note(*request, CallDeadline{scope->BoundMs(), CallDeadline::Source::kScope});
      if (ReplyCarriesReferences::Active()) Close();
      return nullptr;
    }
  }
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
