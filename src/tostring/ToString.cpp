#include "brix/iface/vexoprinterbillingcounter/ToString.h"

#include <cstddef>
#include <cstdint>
#include <sstream>

namespace brix::iface::vexoprinterbillingcounter {

namespace {

template <typename T>
void Insert(std::ostringstream& stream, const T& value) {
  stream << value;
}

// A stream prints an untyped pointer in a form of its own choosing (on this
// platform "0x..." in lower case, and "0" for null); the text of a reference
// is fixed instead: one upper-case digit per four bits, leading zeros, no
// prefix. Only the address is read, never the object.
template <typename U>
void Insert(std::ostringstream& stream, const std::shared_ptr<U>& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  constexpr std::size_t kWidth = sizeof(void*) * 2;
  auto address = reinterpret_cast<std::uintptr_t>(static_cast<const void*>(value.get()));
  char text[kWidth];
  for (std::size_t i = kWidth; i > 0; --i) {
    text[i - 1] = kDigits[address & 0xF];
    address >>= 4;
  }
  stream.write(text, static_cast<std::streamsize>(kWidth));
}

}  // namespace

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream stream;
  Insert(stream, value);
  return stream.str();
}

template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<bool>(const bool&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<unsigned char>(const unsigned char&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<int>(const int&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<long long>(const long long&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<double>(const double&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::string>(const std::string&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::shared_ptr<IServer>>(const std::shared_ptr<IServer>&);
template VEXOPRINTERBILLINGCOUNTER_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);

}  // namespace brix::iface::vexoprinterbillingcounter
