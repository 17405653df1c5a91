#pragma once
// Everyday API.

#include <string>

#include "brix/corekit/wirex/Error.h"
#include "brix/corekit/wirex/Export.h"

namespace brix::corekit::wirex {

// Raised by Send when the peer answered a call with a failure instead of a
// reply: the stub raised (the text carries the peer's exception text), did
// not handle the call, or no object has the request's id. The connection
// stays usable. Also raised, without sending, by a call beyond
// WIREX_MAX_CALLS calls already waiting on one connection; and by the
// decoding of a reply that is malformed (shorter than what its call reads
// from it, or a text whose length runs past it): a reply that holds no
// result is a failed call, and its frame was whole, so the connection stays
// usable then too.
// A call's failure and refusal name the call after their kind, as the
// request's header gives it, then say why:
//   remote call failed (object 5, module "vexo", method 2): <the server's text>
//   remote call not handled (object 5, module "vexo", method 9): ...
//   remote call refused (object 5, module "vexo", method 2): ...
// Code that tells them apart by text matches the kind at the start.
class WIREX_API RemoteCallError : public Error {
 public:
  explicit RemoteCallError(const std::string& what);
  ~RemoteCallError() override;
};

}  // namespace brix::corekit::wirex
