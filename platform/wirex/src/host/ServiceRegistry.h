#pragma once

#include <memory>
#include <string>

#include "core/Internal.h"

namespace brix::corekit::wirex {

class ServiceHost;

// The process-wide register of service names published in this process:
// which host serves a name, for in-process connects and to refuse a second
// publisher. Thread-safe; never locked together with a host's own lock.
class WIREX_INTERNAL_API ServiceRegistry {
 public:
  ServiceRegistry() = delete;

  // Enters `host` (identified by `owner`, also while it is being destroyed)
  // for `service`. True when the name was not `owner`'s before. Throws
  // std::runtime_error when another live host holds the name.
  static bool Claim(const std::string& service, const ServiceHost* owner, std::weak_ptr<ServiceHost> host);
  // Leaves `service` if `owner` holds it.
  static void Unclaim(const std::string& service, const ServiceHost* owner);
  // The host that publishes `service` in this process, or empty.
  static std::shared_ptr<ServiceHost> Find(const std::string& service);
};

}  // namespace brix::corekit::wirex
