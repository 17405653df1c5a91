#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Channel.h"
#include "core/Internal.h"
#include "transport/LocalDataConnection.h"
#include "wire/Frame.h"
#include "wire/ProtocolFeatures.h"

namespace brix::corekit::wirex {

class ScopedCallDeadline;

// Carries a client end's requests over one data connection to a server end
// in another process, one caller at a time: the caller writes its request
// frame and reads frames on its own thread until the reply under its call id
// comes. Nothing is handed between threads. Callers that come while one is
// at it wait for their turn on a plain lock; LaneChannel, which owns the
// channels of a client connection, gives each its channel alone, so that
// lock is never waited for there.
//
// A call given up at its thread's ScopedCallDeadline ends alone: nothing is
// sent when its request had not been written yet; when it had, its call id
// is remembered (at most kMaxGivenUp on the channel), and whichever caller
// reads next drops the late reply by that id. A call that would exceed the
// remembered bound, that left a frame half written or half read, or whose
// reply may carry references (ReplyCarriesReferences) closes the connection
// instead, as the call timeout does.
//
// Once the data connection is lost (end of stream, error, a frame out of
// protocol, a call past WIREX_CALL_TIMEOUT_MS, or Close), every later call
// returns an empty reply. A call that itself passed a bound (its wait, or
// its write, ended late) leaves a DeadlineNote for its request on its thread.
class WIREX_INTERNAL_API SocketChannel final : public Channel {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxFrameBytes;
    // How long a call waits for its reply once its request is written; 0:
    // without bound. A call past it closes the connection (WIREX_CALL_TIMEOUT_MS).
    int callTimeoutMs = 0;
  };

  // Calls given up at their scoped deadline whose late replies one channel
  // remembers, to drop them: past that, a call given up closes the
  // connection (a server that answers none of them is stuck anyway).
  static constexpr std::size_t kMaxGivenUp = 8;

  // Connect's bound. It covers the hello and then every call made before
  // the first reply arrives (the component's handshake): one of those that
  // is still unanswered at `deadline` raises ConnectError.
  struct ConnectBound {
    Clock::time_point deadline;
    int timeoutMs;  // named in the error
    // What set the bound, named in the error after timeoutMs: the setting,
    // or the thread's ScopedCallDeadline when that ends first. A literal.
    const char* source = "WIREX_CONNECT_TIMEOUT_MS";
  };

  // Readies the hello of a fresh data connection: the module list, with
  // this runtime's features block after it (left out only when the list
  // leaves no room for it), and returns without writing or waiting. The
  // first call writes the hello and its request in one write and reads the
  // server's answer to the hello before its reply, so that a connect costs
  // one round trip: until then Offered() is not known (HelloAnswered). A
  // refusal, a closed data connection or anything but an acknowledgement
  // raises ConnectError from that call, whose text starts with `what`
  // (naming the service and the path), as `bound` passing does. A refusal is
  // read even when the server closed the data connection before it read the
  // hello, so that the write failed.
  static std::unique_ptr<SocketChannel> Open(std::shared_ptr<LocalDataConnection> dataConnection,
                                             const std::vector<std::string>& modules, Limits limits,
                                             const std::string& what, std::optional<ConnectBound> bound = std::nullopt);

  // Opens a lane on a fresh data connection: joins the server end of the
  // connection that gave the server `key` (a kLaneKey exchange), in place
  // of the hello; bounded and refused as Open is.
  static std::unique_ptr<SocketChannel> OpenLane(std::shared_ptr<LocalDataConnection> dataConnection,
                                                 const std::string& key, const std::vector<std::string>& modules,
                                                 Limits limits, const std::string& what, const ConnectBound& bound);
  SocketChannel(std::shared_ptr<LocalDataConnection> dataConnection, Limits limits, std::string checksum);
  // Shuts the data connection down: the server end then drops its stubs.
  ~SocketChannel() override;

  // The request's content leaves as the body of one frame, written in place
  // (never copied). Throws RemoteCallError when the server failed or did not
  // handle the call; throws ConnectError when Connect's bound passes before
  // the first reply.
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  // Call with the lane key written ahead of the request, in the same turn,
  // once the hello's answer has offered lanes: the server takes the key
  // before it reads the request, so the key costs no round trip of its own.
  // `ready` is told once whether lanes may join under the key: true when
  // the server took it, false when it offers no lanes or refused it (or its
  // answer did not come before the call ended). Before the hello's answer is
  // read this is a plain call, after which `ready` is told false only when
  // lanes are not offered; a key not yet sent leaves `ready` untold, for the
  // next call. `ready` runs on the calling thread with the channel's turn
  // held: it must not call the channel.
  std::shared_ptr<ByteStream> CallWithKey(const std::shared_ptr<ByteStream>& request, const std::string& key,
                                          const std::function<void(bool)>& ready);
  // Any thread; ends a read a caller is blocked in.
  void Close() override;
  bool StillOpen() const override { return !lost_.load(std::memory_order_acquire); }

  // The server's protocol checksum from the hello (kept, never compared).
  const std::string& PeerChecksum() const { return checksum_; }
  // What the server's acknowledgement offered: version 1 and no feature
  // from a server that sends no features block. A feature is used only
  // when the server offered it.
  // Known once HelloAnswered: read it only on a thread that made a call
  // since, or that a later caller of the channel handed over to.
  const ProtocolFeatures& Offered() const { return offered_; }
  bool HelloAnswered();
  // Calls given up whose late replies have not come yet (for tests).
  std::size_t GivenUp();

 private:
  // What ended a wait: the bound in force when it passed.
  enum class Bound { kNone, kConnect, kCallTimeout, kScope };

  // Reads the answer to the hello (or the join) and takes what the server
  // offers; throws ConnectError, the channel lost, when it is no
  // acknowledgement or does not come by `deadline`. `sent`: whether the
  // frame written after it (or the hello itself, for Open) went out, so that
  // only a refusal is looked for when it did not.
  void ReadHelloAnswer(bool sent, const Clock::time_point* deadline);
  // A call (Call, CallWithKey): `key`, when given, leaves ahead of the
  // request and its answer goes to `ready`.
  std::shared_ptr<ByteStream> Exchange(FrameKind kind, const std::shared_ptr<ByteStream>& request,
                                       const std::string* key = nullptr,
                                       const std::function<void(bool)>* ready = nullptr);
  // The next whole frame from the data connection. Takes it out of the
  // inbox, reading more into the inbox when it holds no whole frame (or
  // straight into the body, for a frame larger than the inbox). The header
  // is checked before anything is allocated for the body. `late`: the
  // deadline passed first (the status is then kClosed); `torn` with it: a
  // part of a frame was read and cannot be read again.
  ReadStatus NextFrame(FrameHeader& header, std::shared_ptr<ByteStream>& body, const Clock::time_point* deadline,
                       bool& late, bool& torn);
  // The next whole frame already in the inbox, with no read: false when
  // there is none (`status` kClosed) or the next is out of protocol.
  bool TakeBuffered(FrameHeader& header, std::shared_ptr<ByteStream>& body, ReadStatus& status);
  // Ends a call that passed `bound`. The scope alone, with the stream still
  // in step and room among the remembered calls, gives the call up alone
  // (remembering `callId` when `written`); anything else closes the
  // connection. Notes the bound for `request` on the calling thread.
  std::shared_ptr<ByteStream> Late(Bound bound, const ScopedCallDeadline* scope, std::uint32_t callId, bool written,
                                   bool torn, const ByteStream& request);
  // Marks the channel lost and shuts the data connection.
  void Lose();

  // Read in one piece when they are there: a frame that fits is never read
  // in two.
  static constexpr std::size_t kInboxBytes = 4096;

  const std::shared_ptr<LocalDataConnection> dataConnection_;
  const Limits limits_;
  std::string checksum_;  // set by the hello's answer, under turn_
  ProtocolFeatures offered_;  // likewise
  std::atomic<bool> lost_{false};

  std::mutex turn_;  // held by the caller at work; guards everything below
  // Bytes read and not yet taken out as frames, at [inBegin_, inEnd_).
  const std::unique_ptr<std::uint8_t[]> inbox_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  bool timeoutReported_ = false;
  bool givenUpFullReported_ = false;
  bool scopeTimedOut_ = false;  // a read or write gave up at a scoped deadline
  std::uint32_t nextCallId_ = 1;
  // The hello's answer is still to be read (the hello's frame, until the
  // first call writes it ahead of its request).
  bool helloPending_ = false;
  std::vector<std::uint8_t> helloFrame_;
  // Connect's bound, while no reply has arrived yet.
  bool connecting_ = false;
  ConnectBound connectBound_{};
  std::string what_;
  // Written calls given up at their scoped deadline, awaiting their late
  // replies (at most kMaxGivenUp).
  std::vector<std::uint32_t> givenUp_;
};

}  // namespace brix::corekit::wirex
