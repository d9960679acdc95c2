#include "log/filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct Case {
  const char* text;
  std::vector<Probe> probes;
};

TEST(LevelFilter, AppliesDirectivesByLongestTargetPrefix) {
  const std::vector<Case> cases = {
      {"debug", {{Level::Debug, "any::thing", true}, {Level::Trace, "any", false}}},
      {"warn", {{Level::Info, "a", false}, {Level::Warn, "a", true}, {Level::Error, "a", true}}},
      {"off", {{Level::Error, "a", false}}},
      {"TRACE", {{Level::Trace, "a", true}}},
      {"info,quillbark::db=trace",
       {{Level::Trace, "quillbark::db::pool", true},
        {Level::Trace, "quillbark::dbx", true},  // a prefix of the text, not of the path
        {Level::Debug, "quillbark::other", false},
        {Level::Info, "quillbark::other", true}}},
      {"quillbark=debug, quillbark::noisy = error",
       {{Level::Debug, "quillbark::x", true},
        {Level::Warn, "quillbark::noisy::y", false},
        {Level::Error, "quillbark::noisy", true},
        {Level::Error, "other", false}}},  // no bare level: untargeted events are off
      {"a=off,info", {{Level::Error, "a::b", false}, {Level::Info, "b", true}}},
      {"warn,info", {{Level::Info, "a", true}}},  // the later bare level wins
      {"a=info,a=error", {{Level::Warn, "a", false}}},
      {"info,,", {{Level::Info, "a", true}}},
      {"", {{Level::Error, "a", false}, {Level::Error, "quillbark_lib::log", false}}},
  };
  for (const Case& c : cases) {
    auto filter = LevelFilter::parse(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->allows(p.level, p.target), p.passes)
          << "filter '" << c.text << "' target " << p.target;
    }
  }
}

TEST(LevelFilter, RejectsTheWholeTextWhenAnyDirectiveIsInvalid) {
  for (const char* text : {"verbose", "info,nonsense", "a=loud", "=info", "a b=info",
                           "info,a=", "a[span]=info", "a=info=debug"}) {
    EXPECT_FALSE(LevelFilter::parse(text).has_value()) << text;
  }
}

TEST(LevelFilter, FallsBackToTheDefaultForAbsentOrInvalidText) {
  for (const char* value : {static_cast<const char*>(nullptr), "info,bogus", "\xff\xfe"}) {
    const LevelFilter filter = LevelFilter::from_env_value(value);
    EXPECT_TRUE(filter.allows(Level::Info, "quillbark::x"));
    EXPECT_FALSE(filter.allows(Level::Debug, "quillbark::x"));
    // The pool's connection acquisition passes at error only.
    EXPECT_FALSE(filter.allows(Level::Warn, kDbPoolAcquireTarget));
    EXPECT_TRUE(filter.allows(Level::Error, kDbPoolAcquireTarget));
    EXPECT_TRUE(filter.allows(Level::Warn, "quillbark::db::pool"));
  }
  EXPECT_FALSE(LevelFilter::from_env_value("").allows(Level::Error, "x"));
  EXPECT_TRUE(LevelFilter::from_env_value("debug").allows(Level::Debug, kDbPoolAcquireTarget));
}

}  // namespace
}  // namespace qb::log
