#pragma once
// The process's two background queues, opened by the test instead of the
// start-up drains, so a test reads exactly what the board writers queued.

#include <memory>
#include <vector>

#include "board/ledger_queues.h"

namespace qb::course::test_support {

class BoardQueueTap {
 public:
  BoardQueueTap() {
    static auto rows = lifecycle_queue().open();
    static auto jobs = graduate_queue().open();
    rows_ = rows;
    jobs_ = jobs;
    this->rows();
    this->jobs();
  }
  // What was queued since the last call.
  std::vector<LifecycleLedgerRow> rows() {
    std::vector<LifecycleLedgerRow> out;
    if (rows_)
      while (auto r = rows_->try_receive()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<GraduateJob> jobs() {
    std::vector<GraduateJob> out;
    if (jobs_)
      while (auto j = jobs_->try_receive()) out.push_back(std::move(*j));
    return out;
  }

 private:
  std::shared_ptr<LifecycleQueue::Chan> rows_;
  std::shared_ptr<GraduateQueue::Chan> jobs_;
};

}  // namespace qb::course::test_support
