/*
 * Checks that a project's admission lease has one holder, ends with the object that holds it, and
 * is refused as Busy while the table marks work of that project, or as Closed once the table is
 * closed.
 */
#include "gsd/admission_lease.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::gsd {
namespace {

TEST(AdmissionLease, OneHolderPerProjectAndNoneWhileStageWorkRuns) {
  auto admission = std::make_shared<GsdAdmission>();
  {
    auto first = take_admission_lease(admission, "p1");
    ASSERT_TRUE(first);
    EXPECT_EQ(take_admission_lease(admission, "p1").error(), LeaseRefusal::Busy);
    EXPECT_TRUE(take_admission_lease(admission, "p2"));
    EXPECT_TRUE(take_admission_lease(admission, "p2")) << "the p2 lease above was dropped";
  }
  EXPECT_TRUE(take_admission_lease(admission, "p1")) << "dropping the lease releases the project";

  struct Case {
    const char* name;
    std::function<void(AdmissionTable&)> mark;
  };
  const std::vector<Case> cases = {
      {"chain check", [](AdmissionTable& t) { t.checks_in_flight.insert("p1"); }},
      {"kit use", [](AdmissionTable& t) { t.kit_uses_in_flight.insert("p1"); }},
      {"held", [](AdmissionTable& t) { t.held_projects.insert("p1"); }},
      {"effect", [](AdmissionTable& t) { t.effects_running.insert("p1"); }},
      {"flush", [](AdmissionTable& t) { t.flushes_running.insert("p1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own admission, so the single mark set here is the only possible cause of
    // the refusal.
    auto a = std::make_shared<GsdAdmission>();
    c.mark(a->table);
    EXPECT_EQ(take_admission_lease(a, "p1").error(), LeaseRefusal::Busy);
    EXPECT_TRUE(take_admission_lease(a, "p2"));
    // Covers both attempts: the refused one left no entry, and the p2 lease removed its own when
    // the temporary died.
    EXPECT_TRUE(a->table.repository_leases.empty());
  }
  auto closed = std::make_shared<GsdAdmission>();
  closed->table.closed = true;
  EXPECT_EQ(take_admission_lease(closed, "p1").error(), LeaseRefusal::Closed);
}

}  // namespace
}  // namespace qb::gsd
