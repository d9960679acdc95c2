/*
 * Decides whether an agent may sit in a read-only seat and, if not, builds the sentence that tells
 * the user what to do. The decision lies in read_only_seat_fit; the other checks are thin entries
 * that fill in the read-only flag from the role, leave out the Copilot probe or look up the agent
 * in a role configuration. An empty result means the seat is accepted.
 */
#include "core/role_id/seat_fit.h"

#include <fmt/format.h>

#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/seat_agent.h"

namespace qb::agents {

namespace {

// Counts characters, not bytes, so 64 three-byte characters may take 192 bytes.
constexpr std::size_t kShownAgentChars = 64;

// The id as a sentence may show it: its first 64 characters, a double quote
// as an apostrophe, an em dash as a hyphen, control characters as blanks.
std::string shown_agent(std::string_view id) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size() && chars < kShownAgentChars; ++chars) {
    auto lead = static_cast<unsigned char>(id[i]);
    // The lead byte tells the length of the UTF-8 sequence: 0xE2 >> 4 is 0xE, hence three bytes.
    std::size_t len = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : 4;
    // Shortens a sequence cut off at the end of the id, so that the decoding below does not index
    // past it.
    if (i + len > id.size()) len = id.size() - i;
    char32_t cp = lead;
    if (len == 2) cp = (lead & 0x1F) << 6 | (static_cast<unsigned char>(id[i + 1]) & 0x3F);
    // An em dash arrives as E2 80 94: 0x2 << 12, 0x00 << 6 and 0x14 combine to 0x2014. Four-byte
    // sequences are not decoded; cp keeps their lead byte, which matches none of the replacements,
    // and they are copied whole.
    if (len == 3)
      cp = (lead & 0x0F) << 12 | (static_cast<unsigned char>(id[i + 1]) & 0x3F) << 6 |
           (static_cast<unsigned char>(id[i + 2]) & 0x3F);
    if (cp == U'"') {
      out += '\'';
    } else if (cp == U'\u2014') {
      out += '-';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(id.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool is_read_only_role(const RoleId& role) {
  using K = RoleId::Kind;
  // The Coder, the Tester and custom roles count as writers.
  return role.kind() == K::Lead || role.kind() == K::Reviewer || role.kind() == K::Researcher;
}

std::string role_phrase(const RoleId& role) {
  switch (role.kind()) {
    case RoleId::Kind::Lead:
      return "the Lead";
    case RoleId::Kind::Coder:
      return "the Coder";
    case RoleId::Kind::Reviewer:
      return "the Reviewer";
    case RoleId::Kind::Researcher:
      return "the Researcher";
    case RoleId::Kind::Tester:
      return "the Tester";
    case RoleId::Kind::Custom:
      break;
  }
  return "this role";
}

std::optional<ReadOnlyRefusal> read_only_seat_fit(std::string_view agent_id, const RoleId& role,
                                                  bool read_only,
                                                  std::optional<bool> copilot_probe) {
  if (!read_only) return std::nullopt;
  // Normalised first, so that the label lookup, the message and the returned agent_id all use the
  // same spelling.
  std::string id = normalize_agent_id(agent_id);
  auto label = agent_label(id);
  // A known agent passes here unless its seat class is 2; that class goes on to the probe.
  if (label && label->seat_class != 2) return std::nullopt;
  // A missing probe counts as a no. The label is required as well, so a positive probe can't admit
  // an agent that is not known.
  if (label && copilot_probe.value_or(false)) return std::nullopt;
  const std::string phrase = role_phrase(role);
  const std::string agents = recommended_agent_list();
  if (label) {
    return ReadOnlyRefusal{
        id,
        fmt::format("A read-only role cannot run on GitHub Copilot yet, because Copilot does not "
                    "let Quillbark stop it from editing your files. Seat {} on {} or keep "
                    "Copilot for the Coder.",
                    phrase, agents),
        false};
  }
  // Built before id is moved into the result below. The id is free text here, so it goes through
  // shown_agent, while agent_id keeps it in full.
  std::string message = fmt::format(
      "A read-only role can only be seated on an agent Quillbark recognizes. This seat names the "
      "agent {}, which this build does not know. Seat {} on {} instead.",
      shown_agent(id), phrase, agents);
  return ReadOnlyRefusal{std::move(id), std::move(message), true};
}

std::optional<ReadOnlyRefusal> seat_fit_check(std::string_view agent_id, const RoleId& role,
                                              bool read_only) {
  return read_only_seat_fit(agent_id, role, read_only, std::nullopt);
}

// Takes the flag from the role itself, unlike seat_fit_check, whose caller may declare a Tester or
// custom seat read-only.
std::optional<ReadOnlyRefusal> read_only_seat_refusal(std::string_view agent_id,
                                                      const RoleId& role) {
  return read_only_seat_fit(agent_id, role, is_read_only_role(role), std::nullopt);
}

std::optional<ReadOnlyRefusal> seat_fit_refusal(std::string_view agent_id, const RoleId& role) {
  return read_only_seat_refusal(agent_id, role);
}

// The seat key selects the agent and the role decides whether the rule applies; they are not
// compared with each other, so the caller must pass a matching pair.
bool seat_is_refused(std::string_view role_config, std::string_view seat_key, const RoleId& role) {
  return read_only_seat_refusal(role_seat_agent_id(role_config, seat_key), role).has_value();
}

}  // namespace qb::agents
