#include "app/window/page_queue.h"

#include <gtest/gtest.h>

namespace qb::shell {
namespace {

using Pushed = PageQueue::Pushed;

TEST(PageQueue, WaitsForThePageWithinItsCapThenPassesEverythingInOrder) {
  PageQueue queue(3);
  EXPECT_EQ(queue.push("a"), Pushed::QueuedFirst);
  EXPECT_EQ(queue.push("b"), Pushed::Queued);
  EXPECT_EQ(queue.push("c"), Pushed::Queued);
  // Nothing drains the queue before the page is there: the newest go.
  EXPECT_EQ(queue.push("d"), Pushed::Dropped);
  EXPECT_EQ(queue.push("e"), Pushed::Dropped);
  EXPECT_TRUE(queue.take().empty());

  EXPECT_EQ(queue.page_ready(), 2u);
  EXPECT_EQ(queue.take(), (std::vector<std::string>{"a", "b", "c"}));

  // Once the page reads, the cap no longer applies and each drain asks for
  // one flush.
  for (const auto* m : {"f", "g", "h", "i"}) queue.push(m);
  EXPECT_EQ(queue.take(), (std::vector<std::string>{"f", "g", "h", "i"}));
  EXPECT_EQ(queue.push("j"), Pushed::QueuedFirst);
  EXPECT_EQ(queue.page_ready(), 0u);
}

}  // namespace
}  // namespace qb::shell
