#include "lib/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace qb::redact {

namespace {

// Every Unicode White_Space character, spelled out because RE2's \s is ASCII.
#define QB_UNICODE_SPACE \
  R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

constexpr std::array<const char*, 18> kSecretSources = {
    R"(sk-ant-[A-Za-z0-9_-]{20,})",
    R"(sk-or-[A-Za-z0-9_-]{20,})",
    R"(xai-[A-Za-z0-9_-]{20,})",
    R"(fk-[A-Za-z0-9_-]{20,})",
    R"(sk-[A-Za-z0-9_-]{20,})",
    R"(ghp_[A-Za-z0-9_-]{20,})",
    R"(gho_[A-Za-z0-9_-]{20,})",
    R"(ghs_[A-Za-z0-9_-]{20,})",
    R"(glpat-[A-Za-z0-9_-]{20,})",
    R"(xoxb-[A-Za-z0-9-]{20,})",
    R"(AKIA[A-Z0-9]{16})",
    R"(Bearer)" QB_UNICODE_SPACE R"(+[A-Za-z0-9._+/-]{20,})",
    R"(github_pat_[A-Za-z0-9_]{40,})",
    R"(sk_(?:live|test)_[A-Za-z0-9]{20,})",
    R"(rk_(?:live|test)_[A-Za-z0-9]{20,})",
    R"(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{20,})",
    R"(eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9)",
    R"(AIza[A-Za-z0-9_-]{35,})",
};

#undef QB_UNICODE_SPACE

constexpr std::size_t kMinRunLength = 32;
constexpr double kEntropyLimit = 4.5;

RE2::Options leftmost_longest() {
  RE2::Options options;
  options.set_longest_match(true);
  options.set_log_errors(false);
  return options;
}

struct SecretTable {
  std::vector<std::unique_ptr<RE2>> owned;
  std::vector<const RE2*> view;
  // One pass over the text tells which patterns can match at all, so ordinary
  // lines cost a single scan instead of eighteen.
  RE2::Set any{leftmost_longest(), RE2::UNANCHORED};
  bool any_ready = false;

  SecretTable() {
    bool added = true;
    for (const char* source : kSecretSources) {
      owned.push_back(std::make_unique<RE2>(source, leftmost_longest()));
      view.push_back(owned.back().get());
      added = any.Add(source, nullptr) >= 0 && added;
    }
    any_ready = added && any.Compile();
  }

  // Which patterns may match. When the pre-check cannot answer (its automaton
  // ran out of memory), every pattern is tried: a secret must never slip by.
  std::vector<bool> candidates(std::string_view text) const {
    std::vector<bool> hit(view.size(), !any_ready);
    if (!any_ready) return hit;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (any.Match(text, &hits, &info)) {
      for (int index : hits) hit[static_cast<std::size_t>(index)] = true;
    } else if (info.kind != RE2::Set::kNoError) {
      hit.assign(view.size(), true);
    }
    return hit;
  }
};

const SecretTable& secret_table() {
  static const SecretTable table;
  return table;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Cheap pre-check: does any run of ASCII letters and digits reach the minimum?
bool has_long_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      if (++run >= kMinRunLength) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

double shannon_entropy(std::string_view run) {
  std::array<std::size_t, 256> counts{};
  for (char c : run) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(run.size());
  double entropy = 0.0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

std::string redact_random_runs(const std::string& text) {
  const RE2& pattern = high_entropy_run_pattern();
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text);
  re2::StringPiece run;
  const char* copied = text.data();
  while (RE2::FindAndConsume(&input, pattern, &run)) {
    std::string_view view(run.data(), run.size());
    if (shannon_entropy(view) > kEntropyLimit) {
      out.append(copied, run.data());
      out.append(kRedactedMarker);
      copied = run.data() + run.size();
    }
  }
  out.append(copied, text.data() + text.size());
  return out;
}

}  // namespace

std::span<const RE2* const> secret_patterns() {
  return secret_table().view;
}

const RE2& high_entropy_run_pattern() {
  static const RE2 pattern("([A-Za-z0-9]{32,})", leftmost_longest());
  return pattern;
}

const RE2& user_path_pattern() {
  static const RE2 pattern = [] {
    RE2::Options options = leftmost_longest();
    options.set_case_sensitive(false);
    return RE2(
        R"((?P<prefix>[a-z]:[\\/]Users[\\/]|/home/|/Users/)(?P<user>[^\\/:*?"'<>|\t\n\x{0B}\f\r ]+))",
        options);
  }();
  return pattern;
}

std::string redact_secrets(std::string_view text) {
  const SecretTable& table = secret_table();
  std::string current(text);
  if (current.empty()) return current;

  // A marker never joins with its neighbours into a new match (its brackets
  // are in no pattern's classes), so the candidates found on the input cover
  // every pattern that can still match after earlier replacements.
  const std::vector<bool> hit = table.candidates(current);
  for (std::size_t i = 0; i < table.view.size(); ++i) {
    if (hit[i]) RE2::GlobalReplace(&current, *table.view[i], kRedactedMarker);
  }
  if (has_long_run(current)) current = redact_random_runs(current);
  return current;
}

}  // namespace qb::redact
