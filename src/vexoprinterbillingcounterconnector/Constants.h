#pragma once
// The fixed names, numbers and texts of the service. Internal to the library.

#include <cstdint>
#include <string>
#include <vector>

namespace brix::iface::vexoprinterbillingcounter {

// Service name under which the server is published and clients connect; also
// the component name of every trace and log record of the library.
inline constexpr char kServiceName[] = "VEXOPRINTERBILLINGCOUNTER";
// Interface name of the published object, in registration and in the stub
// tables of a connection.
inline constexpr char kObjectName[] = "Server";
// This component's module name, the first entry of the module list.
inline constexpr char kModuleName[] = "vexoprinterbillingcounter";
// Revision of the interface definition, handed to the runtime before every
// registration; identical in every process built from this library.
inline constexpr char kProtocolChecksum[] = "5A0C93E17B4F28D6A1E3C07F9B2D4E86";

// Code of every fatal log entry of the library.
inline constexpr int kFatalCode = 11504;

// Method numbers of the call protocol.
inline constexpr std::int32_t kMethodHandshake = 0;
inline constexpr std::int32_t kMethodRelease = 1;
inline constexpr std::int32_t kMethodGet = 2;

// The modules the service depends on, in the order the runtime numbers them.
inline std::vector<std::string> ModuleList() { return {kModuleName, "vexo", "unitlink"}; }

// The interface version "18.0.0": the client side's copy (compared with the
// server's in the handshake) and the server side's copy (sent in the
// handshake reply). Both are defined beside the connector instance, so that
// static initialisation makes them in the order connector, client, server.
extern const std::string clientInterfaceVersion;
extern const std::string serverInterfaceVersion;

}  // namespace brix::iface::vexoprinterbillingcounter
