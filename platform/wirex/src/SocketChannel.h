#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Channel.h"
#include "Frame.h"
#include "Internal.h"

namespace brix::corekit::wirex {

namespace Ipc {
class DataConnection;
}

// Carries a client end's requests over a byte link to a server end in
// another process. Call ids route the replies.
//
// A caller alone on the connection writes its request frame and reads its
// own reply on its own thread: nothing is handed between threads. Callers
// sharing the connection take turns as the one reader (leader/follower): the
// reader hands each reply meant for another caller to that caller and reads
// on until its own reply arrives, then passes the reader role to a caller
// still waiting. Writes are serialised by a write lock that is never held
// while reading.
//
// Once the link is lost (end of stream, error, a frame out of protocol, or
// Close), every waiting call and every later call returns an empty reply.
class WIREX_INTERNAL_API SocketChannel final : public Channel {
 public:
  struct Limits {
    std::size_t maxFrameBytes;
    std::size_t maxCallsInFlight;
  };

  // Runs the hello on a fresh link: sends the module list and waits for the
  // server's answer. Throws ConnectError, whose text starts with `what`
  // (naming the service and the path), when the server refuses or the link
  // fails first.
  static std::unique_ptr<SocketChannel> Open(std::shared_ptr<Ipc::DataConnection> link,
                                             const std::vector<std::string>& modules, Limits limits,
                                             const std::string& what);

  SocketChannel(std::shared_ptr<Ipc::DataConnection> link, Limits limits, std::string checksum);
  // Shuts the link down: the server end then drops its stubs.
  ~SocketChannel() override;

  // The request's content leaves as the body of one frame, written in place
  // (never copied). Throws RemoteCallError when the server failed or did not
  // handle the call, or when maxCallsInFlight calls already wait.
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;

  // The server's protocol checksum from the hello (kept, never compared).
  const std::string& PeerChecksum() const { return checksum_; }

 private:
  struct Waiter {
    std::uint32_t callId = 0;
    std::condition_variable wake;
    bool done = false;
    FrameKind kind = FrameKind::kReply;
    std::shared_ptr<ByteStream> body;
  };

  // Reads frames as the reader until `self` has its reply or the link is
  // lost. Called and returns with `lock` held; reads with it released.
  void ReadAsLeader(Waiter& self, std::unique_lock<std::mutex>& lock);
  // Marks the link lost and wakes every waiter; called with the lock held.
  void LoseLocked();
  // The waiter of a call, or nullptr; called with the lock held.
  Waiter* FindLocked(std::uint32_t callId) const;

  const std::shared_ptr<Ipc::DataConnection> link_;
  const Limits limits_;
  const std::string checksum_;

  std::mutex writeMutex_;  // one frame at a time on the link

  std::mutex mutex_;  // guards everything below
  bool lost_ = false;
  bool reading_ = false;
  std::uint32_t nextCallId_ = 1;
  // Calls written or about to be, awaiting replies, in no order. A vector,
  // searched by call id: it holds only as many as wait at once, and once it
  // has grown to that, a call allocates nothing for its entry.
  std::vector<Waiter*> waiters_;
};

}  // namespace brix::corekit::wirex
