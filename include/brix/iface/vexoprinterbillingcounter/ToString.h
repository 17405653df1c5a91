#pragma once
// Extension API: text forms of values for trace and log records.

#include <memory>
#include <string>

#include "brix/iface/vexoprinterbillingcounter/Export.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {

// The text form of a value for trace and log records: what a fresh output
// string stream in its default state writes for it, except that a shared
// reference is its address as upper-case hexadecimal with leading zeros, one
// digit per four bits of a pointer. Defined for exactly the types below.
// Throws only std::bad_alloc.
template <typename T>
std::string ToString(const T& value);

extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<bool>(const bool&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<unsigned char>(const unsigned char&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<int>(const int&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<long long>(const long long&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<double>(const double&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::string>(const std::string&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::shared_ptr<IServer>>(
    const std::shared_ptr<IServer>&);
extern template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);

}  // namespace brix::iface::vexoprinterbillingcounter
