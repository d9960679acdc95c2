#include "util/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

bool is_ascii_alnum(char c) {
  return kAlnum[static_cast<unsigned char>(c)];
}

double shannon_entropy(std::string_view run) {
  std::array<std::uint32_t, 128> counts{};
  std::array<unsigned char, 62> seen{};
  std::size_t distinct = 0;
  for (char c : run) {
    const auto u = static_cast<unsigned char>(c);
    if (counts[u]++ == 0) seen[distinct++] = u;
  }
  const double n = static_cast<double>(run.size());
  double entropy = 0.0;
  for (std::size_t i = 0; i < distinct; ++i) {
    const double p = static_cast<double>(counts[seen[i]]) / n;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

// The matches of high_entropy_run_pattern, taken left to right and as long as
// possible, are exactly the maximal runs of ASCII letters and digits of at
// least 32 characters; a plain scan finds them several times faster than the
// regular-expression engine. Returns false when nothing was replaced.
bool redact_random_runs(const std::string& text, std::string& out) {
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    if (i - start < kMinRunLength) continue;
    if (shannon_entropy(std::string_view(text).substr(start, i - start)) <= kEntropyLimit) continue;
    if (!replaced) {
      out.clear();
      out.reserve(text.size());
      replaced = true;
    }
    out.append(text, copied, start - copied);
    out.append(kRedactedMarker);
    copied = i;
  }
  if (replaced) out.append(text, copied, std::string::npos);
  return replaced;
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
  std::string without_runs;
  if (redact_random_runs(current, without_runs)) return without_runs;
  return current;
}

}  // namespace qb::redact

namespace qb::redact {

std::string link_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "[not a link]";
  std::string shown(parsed->scheme());
  shown += ':';
  if (parsed->has_authority()) {
    shown += "//";
    shown += std::string_view(parsed->encoded_host_and_port());
  }
  shown += std::string_view(parsed->encoded_path());
  return redact_secrets(shown);
}

std::string id_for_log(std::string_view id) {
  constexpr std::size_t kLongest = 64;
  const bool plain = !id.empty() && id.size() <= kLongest &&
                     id.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "0123456789._:-") == std::string_view::npos;
  if (plain && redact_secrets(id) == id) return std::string(id);
  return fmt::format("[{} bytes withheld]", id.size());
}

}  // namespace qb::redact
