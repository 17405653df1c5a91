// Text forms of the eight exported value types.
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RecordingConnection.h"
#include "brix/iface/vexoprinterbillingcounter/IServer.h"
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"
#include "brix/iface/vexoprinterbillingcounter/ToString.h"
#include "vexoprinterbillingcounterproxy/ServerProxy.h"

namespace {

namespace vpbc = brix::iface::vexoprinterbillingcounter;
using vpbc::ToString;

// Pins the exact text ToString gives for each type, since a changed digit or letter case would
// change the output. Plain values run as tables of value and expected text through CheckRows.
// References are compared with an address formatted separately by Hex, and with each other to show
// that the text follows the object and not the shared_ptr holding it.
template <typename T>
struct Row {
  T value;
  std::string text;
};

// Callers name T because a braced list gives nothing to deduce it from. T also selects the
// overload: 65 held as unsigned char gives "A", where an int would give "65".
template <typename T>
void CheckRows(const std::vector<Row<T>>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ", expected \"" + rows[i].text + "\"");
    EXPECT_EQ(rows[i].text, ToString(rows[i].value));
  }
}

TEST(ToString, Bool) { CheckRows<bool>({{true, "1"}, {false, "0"}}); }

TEST(ToString, UnsignedCharIsTheByteItself) {
  // The zero byte is built with a count, as std::string("\0") would be empty and the row would
  // expect no character at all.
  CheckRows<unsigned char>({{65, "A"}, {48, "0"}, {0, std::string(1, '\0')}, {255, std::string(1, '\xFF')}});
}

TEST(ToString, Int) {
  CheckRows<int>({{0, "0"}, {42, "42"}, {-1, "-1"}, {INT_MIN, "-2147483648"}, {INT_MAX, "2147483647"}});
}

TEST(ToString, LongLong) {
  CheckRows<long long>(
      {{0, "0"}, {-7, "-7"}, {LLONG_MIN, "-9223372036854775808"}, {LLONG_MAX, "9223372036854775807"}});
}

TEST(ToString, DoubleInGeneralNotationWithSixDigits) {
  // Fixed form holds for decimal exponents from -4 to 5: 123456 and 0.0001 stay as they are, while
  // 1234567 (exponent 6) and 0.00001 (exponent -5) switch to scientific form. Trailing zeros go,
  // so 100.0 is "100", and negative zero keeps its sign.
  CheckRows<double>({{0.5, "0.5"},
                     {100.0, "100"},
                     {3.14159265, "3.14159"},
                     {2.0 / 3.0, "0.666667"},
                     {1.5e7, "1.5e+07"},
                     {0.0001, "0.0001"},
                     {0.00001, "1e-05"},
                     {1e100, "1e+100"},
                     {-0.0, "-0"},
                     {123456.0, "123456"},
                     {1234567.0, "1.23457e+06"}});
}

TEST(ToString, TextComesBackUnchanged) {
  CheckRows<std::string>({{"", ""},
                          {"plain", "plain"},
                          {"say \"hi\" and 'bye'", "say \"hi\" and 'bye'"},
                          {std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
                          {"line\nend\t", "line\nend\t"}});
}

// The expected text, made independently of the code under test.
std::string Hex(const void* address) {
  char text[2 * sizeof(void*) + 1];
  // The width is passed through the asterisk, which takes an int, hence the cast. With 8-byte
  // pointers, address 0x7F10 becomes 0000000000007F10, and the buffer of 17 holds the 16 digits
  // and the terminator.
  std::snprintf(text, sizeof text, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                reinterpret_cast<std::uintptr_t>(address));
  return text;
}

void CheckPointerText(const std::string& text) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(2 * sizeof(void*), text.size());
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
}

struct LocalServer : vpbc::IServer {
  std::shared_ptr<brix::iface::vexo::ICounterServer> get() override { return nullptr; }
};

TEST(ToString, ReferencesAreTheirAddressInUpperCaseHex) {
  // A null reference keeps the full width, 16 zeros with 8-byte pointers.
  const std::string zeros(2 * sizeof(void*), '0');
  EXPECT_EQ(zeros, ToString(std::shared_ptr<vpbc::IServer>()));
  EXPECT_EQ(zeros, ToString(std::shared_ptr<vpbc::InterfaceBrokers>()));

  auto brokers = std::make_shared<vpbc::InterfaceBrokers>();
  std::shared_ptr<vpbc::InterfaceBrokers> sameBrokers = brokers;
  CheckPointerText(ToString(brokers));
  EXPECT_EQ(Hex(brokers.get()), ToString(brokers));
  EXPECT_EQ(ToString(brokers), ToString(sameBrokers));

  std::shared_ptr<vpbc::IServer> local = std::make_shared<LocalServer>();
  CheckPointerText(ToString(local));
  EXPECT_EQ(Hex(local.get()), ToString(local));
  // The first server is still alive here, so the second cannot have been given the same address.
  EXPECT_NE(ToString(local), ToString(std::shared_ptr<vpbc::IServer>(std::make_shared<LocalServer>())));
}

TEST(ToString, ProxyIsTheAddressOfItsServerPart) {
  auto connection = brix::testing::RecordingConnection::Make(false);
  auto proxy = std::make_shared<vpbc::ServerProxy>(1, connection, nullptr);
  std::shared_ptr<vpbc::IServer> asServer = proxy;
  std::shared_ptr<vpbc::IServer> again = proxy;
  const void* serverPart = static_cast<vpbc::IServer*>(proxy.get());
  const void* proxyPart = static_cast<brix::corekit::wirex::IProxy*>(proxy.get());
  // The proxy's two base parts must lie at different addresses, or the next check could not tell
  // which of them ToString prints.
  ASSERT_NE(serverPart, proxyPart);
  EXPECT_EQ(Hex(serverPart), ToString(asServer));
  EXPECT_EQ(ToString(asServer), ToString(again));
}

}  // namespace
