#pragma once

#include <memory>
#include <mutex>

#include "core/Channel.h"
#include "core/Internal.h"

namespace brix::corekit::wirex {

class Connection;

// Carries a client end's requests to a server end in the same process: the
// call runs the server end's dispatch on the calling thread. The channel
// owns the server end until Close, which closes the server end.
class WIREX_INTERNAL_API InProcessChannel final : public Channel {
 public:
  explicit InProcessChannel(std::shared_ptr<Connection> serverEnd);
  ~InProcessChannel() override;

  // The request is dispatched as it is (rewound, never copied). An empty
  // reply means the server end is closed; a failed or unhandled call throws
  // RemoteCallError. The calling thread's ScopedCallDeadline is looked at
  // once, before the dispatch: past it, the call is not dispatched and
  // returns empty with a scope's DeadlineNote (closing the connection under
  // ReplyCarriesReferences), except a release, which is always served. A
  // call that has started runs to its end, however long it takes.
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;

 private:
  std::shared_ptr<Connection> ServerEnd() const;

  mutable std::mutex mutex_;
  std::shared_ptr<Connection> serverEnd_;
};

}  // namespace brix::corekit::wirex
