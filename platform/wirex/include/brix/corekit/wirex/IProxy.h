#pragma once
// Extension API.

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// The client-side stand-in for one remote object on one connection. The
// runtime's proxy table never owns a proxy; the proxy's destructor gives its
// references back and leaves the table with RemoveProxy.
class WIREX_API IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  IProxy(const IProxy&) = delete;
  IProxy& operator=(const IProxy&) = delete;

  virtual int GetId() = 0;
  // Called by the runtime, possibly from several threads at once, each time
  // the proxy is handed out again; only while a shared reference is held.
  virtual void IncreaseReferenceCount() = 0;
};

}  // namespace brix::corekit::wirex
