#pragma once
// Extension API: for the proxies of an interface family whose calls return
// references.

#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Says, for the calls this thread makes while it lives, that their replies
// may carry references to objects of the server. Such a reply cannot be
// dropped once its call was given up: the server counted the reference for
// this connection. So a call made under it that passes its
// ScopedCallDeadline closes its connection (the server then drops what the
// connection held), where any other call is given up alone.
//
// Lives on the stack of the thread whose call it marks; nests.
class WIREX_API ReplyCarriesReferences {
 public:
  ReplyCarriesReferences() noexcept;
  ~ReplyCarriesReferences();
  ReplyCarriesReferences(const ReplyCarriesReferences&) = delete;
  ReplyCarriesReferences& operator=(const ReplyCarriesReferences&) = delete;

  // True while one lives on this thread.
  static bool Active() noexcept;
};

}  // namespace brix::corekit::wirex
