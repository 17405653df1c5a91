/*
 * Checks the lifetime of the aggregate that holds the component's broker and the sibling
 * interface's broker. The aggregate derives from the sibling's own aggregate, so one object serves
 * code that knows either type. Brokers that note their own destruction show when the whole dies
 * and in which order.
 */
#include "brix/iface/vexoprinterbillingcounter/InterfaceBrokers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServerDoubles.h"
#include "brix/iface/vexo/InterfaceBrokers.h"

namespace brix::iface::vexoprinterbillingcounter {
namespace {

TEST(InterfaceBrokers, MakeInterfaceBrokersSetsBothBrokersAndNeverShares) {
  auto first = MakeInterfaceBrokers();
  auto second = MakeInterfaceBrokers();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->vexoprinterbillingcounterBroker && first->vexoBroker);
  ASSERT_TRUE(second->vexoprinterbillingcounterBroker && second->vexoBroker);
  EXPECT_NE(first, second);
  EXPECT_NE(first->vexoprinterbillingcounterBroker.get(), second->vexoprinterbillingcounterBroker.get());
  EXPECT_NE(first->vexoBroker.get(), second->vexoBroker.get());
  // A count of one shows that the factory keeps no reference of its own.
  EXPECT_EQ(first.use_count(), 1);
}

// The order follows from the inheritance: a derived class's own members are destroyed before its
// base part, which holds vexoBroker.
TEST(InterfaceBrokers, TheComponentBrokerDiesBeforeTheSiblingBroker) {
  auto notes = std::make_shared<testing::DeathNotes>();
  auto counting = testing::MakeCountingBrokers(notes);
  counting.brokers.reset();
  EXPECT_EQ(notes->Names(), (std::vector<std::string>{"component broker", "vexo broker"}));
}

TEST(InterfaceBrokers, AReferenceToTheSiblingAggregateKeepsTheWholeAlive) {
  auto notes = std::make_shared<testing::DeathNotes>();
  auto counting = testing::MakeCountingBrokers(notes);
  auto* whole = counting.brokers.get();
  std::shared_ptr<vexo::InterfaceBrokers> sibling = counting.brokers;
  EXPECT_EQ(static_cast<vexo::InterfaceBrokers*>(whole), sibling.get());
  // The converted pointer shares the control block, so this only lowers the count from two to one.
  counting.brokers.reset();
  EXPECT_TRUE(notes->Names().empty());
  auto* back = dynamic_cast<InterfaceBrokers*>(sibling.get());
  ASSERT_EQ(back, whole);
  EXPECT_TRUE(back->vexoprinterbillingcounterBroker);
  EXPECT_TRUE(sibling->vexoBroker);
  // The last owner is of the base type, yet the whole object dies in the same order.
  sibling.reset();
  EXPECT_EQ(notes->Names(), (std::vector<std::string>{"component broker", "vexo broker"}));

  // The empty aggregate converts to the empty sibling reference.
  std::shared_ptr<InterfaceBrokers> none;
  EXPECT_FALSE(std::shared_ptr<vexo::InterfaceBrokers>(none));
}

}  // namespace
}  // namespace brix::iface::vexoprinterbillingcounter
