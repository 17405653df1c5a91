#pragma once
// Extension API.

#include <cstdint>
#include <memory>

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

class ByteStream;
class ConnectionHandler;

// The server-side object that publishes one object on one connection. The
// runtime keeps stubs in the connection's table, delivers each request for
// the stub's id to Receive, and changes the count through the two count
// operations, never from two threads at once for one stub.
class WIREX_API IStub {
 public:
  IStub();
  virtual ~IStub();
  IStub(const IStub&) = delete;
  IStub& operator=(const IStub&) = delete;

  virtual int GetId() = 0;
  virtual void* GetObjectPointer() = 0;
  // `request` is positioned just after the object id. An empty result means
  // the call was not handled.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  virtual void IncreaseReferenceCount() = 0;
  // Returns the count after lowering it by `count`; the runtime drops the
  // stub when it returns 0 or less.
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool QueryFlag(std::int32_t flag) = 0;
};

}  // namespace brix::corekit::wirex
