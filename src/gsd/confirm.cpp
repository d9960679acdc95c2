/*
 * Turns a requested kit change into a one-use token, a refusal or a decline.
 * gsd_request_confirmation gathers the shared token store, the state and the dialog, then runs
 * request_confirmation on a blocking worker. There the named runtimes are detected, the action is
 * checked against what was found, and the dialog text is built together with the subject the token
 * gets bound to. confirm_with_dialog shows the text and mints after a yes. Whoever spends the
 * token must present the same kind and subject, so both sides have to form subjects in the same
 * way.
 */
#include "gsd/confirm.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include "gsd/admission.h"
#include "gsd/kit/backup_list.h"
#include "gsd/kit/kit_locations.h"
#include "gsd/kit/kit_version.h"
#include "gsd/kit/pin.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/uuid.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";

// Indexed by the number of a ConfirmKind, so the order must follow the enum: UpdateSet is 5 and
// element 5 is "update_set". An entry out of place would turn a requested action into another
// kind.
constexpr std::array<std::string_view, 10> kActions = {
    "install",    "upgrade", "revert",        "approve_licence",  "install_set",
    "update_set", "switch",  "cli_tools_add", "cli_tools_remove", "cli_tools_restore"};

// An id without a name here becomes "this agent", which still reads as part of a sentence in the
// titles and lines that use it.
std::string display_name(std::string_view id) {
  if (id == "claude") return "Claude";
  if (id == "codex") return "Codex";
  if (id == "cursor") return "Cursor";
  if (id == "copilot") return "Copilot";
  if (id == "gemini") return "Gemini";
  return "this agent";
}

// The runtime stays empty when the refusal is not tied to one agent; the JSON record then leaves
// the field out.
confirmation::Refused refused(RefusalCode code, std::optional<std::string> runtime = std::nullopt) {
  return {code, std::move(runtime)};
}

// The backup's creation day in local time, else its first 10 characters.
std::string backup_date(std::string_view created_at) {
  // Zeroed first because strptime fills in just the fields its format names.
  std::tm tm{};
  const std::string text(created_at);
  // The result points at the first character left unread, here the fraction and the zone, and is
  // null when the text does not match.
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end) {
    std::string_view rest = end;
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    // Only text marked as UTC is converted. With an offset such as "+02:00" control drops to the
    // last line, which gives the day as written.
    if (rest == "Z" || rest == "z" || rest == "+00:00") {
      // timegm reads the fields as UTC, where mktime would take them as local time. Two hours east
      // of UTC, a backup made at 23:30 UTC is therefore shown with the next day's date.
      const std::time_t at = ::timegm(&tm);
      std::tm local{};
      ::localtime_r(&at, &local);
      char buffer[16];
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
      return buffer;
    }
  }
  return std::string(created_at.substr(0, std::min<std::size_t>(10, created_at.size())));
}

// Joins names for a sentence: three names give "Codex, Cursor and Gemini". The list must not be
// empty, since the last line reads names.back(); set_request calls this only when it has collected
// a name.
std::string names_text(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

using Built = std::variant<ConfirmationRequest, confirmation::Refused>;

// The two Single cases serve a plain install or upgrade of one agent other than Claude. They end
// in the kinds Install and Upgrade, which install_checked spends, while the set cases keep kinds
// of their own.
enum class SetCase : std::uint8_t { InstallSet, UpdateSet, Switch, SingleInstall, SingleUpgrade };

// Checks the items first and builds the dialog text only when none is refused. The order of the
// checks decides which refusal is reported: an agent that is both unsupported and without its CLI
// comes back as NotSupported. Each loop stops at the first item that fails and names it.
Built set_request(SetCase which, const std::vector<ConfirmItem>& items, std::string_view pin) {
  if (items.empty()) return refused(RefusalCode::Subject);
  // A repeated agent would show twice in the dialog and twice in the subject, so it is refused.
  std::set<std::string> seen;
  for (const auto& item : items)
    if (!seen.insert(item.adapter_id).second) return refused(RefusalCode::Subject, item.adapter_id);
  for (const auto& item : items)
    if (!item.supported) return refused(RefusalCode::NotSupported, item.adapter_id);
  for (const auto& item : items)
    if (!item.cli_detected) return refused(RefusalCode::CliNotDetected, item.adapter_id);
  // Switch is left out because moving away from a newer version is its whole purpose; its own case
  // below demands Newer.
  if (which != SetCase::Switch)
    for (const auto& item : items)
      if (compare_with_pin(item.installed, pin) == Comparison::Newer)
        return refused(RefusalCode::NewerThanPin, item.adapter_id);
  switch (which) {
    case SetCase::InstallSet:
    case SetCase::SingleInstall:
      for (const auto& item : items)
        if (item.installed) return refused(RefusalCode::Subject, item.adapter_id);
      break;
    // Items already at the pin are let through here; the dialog lists them as "no change".
    case SetCase::UpdateSet:
      for (const auto& item : items)
        if (!item.installed) return refused(RefusalCode::Subject, item.adapter_id);
      break;
    // Unknown counts as upgradable next to Older, so a version that cannot be ranked against the
    // pin does not block the update.
    case SetCase::SingleUpgrade: {
      const Comparison c = compare_with_pin(items[0].installed, pin);
      if (c != Comparison::Older && c != Comparison::Unknown)
        return refused(RefusalCode::Subject, items[0].adapter_id);
      break;
    }
    // Exactly one agent may be switched at a time. Reading items[0] in the refusal is sound
    // because empty input was turned away at the top.
    case SetCase::Switch:
      if (items.size() != 1 || compare_with_pin(items[0].installed, pin) != Comparison::Newer)
        return refused(RefusalCode::Subject, items[0].adapter_id);
      break;
  }
  const std::string intro =
      which == SetCase::Switch
          ? fmt::format(
                "Quillbark tested {}. Your current version is backed up first, so you "
                "can go back.",
                pin)
          : fmt::format(
                "Quillbark downloads version {} from npm one time, checks it against a "
                "fingerprint Quillbark ships, and checks its licence ({}). It then installs it "
                "for each agent below. Agents that already have GSD are backed up first, so you "
                "can go back.",
                pin, pinned_manifest().licence_spdx);
  // One line per agent, in the order of the request. The subject is sorted instead, so the two
  // orders can differ.
  std::string lines;
  std::vector<std::string> others;
  for (const auto& item : items) {
    const std::string name = display_name(item.adapter_id);
    if (!lines.empty()) lines += '\n';
    // The order of these branches matters. The first one makes the later reads of *item.installed
    // valid, and broken is tested before Matches, since a damaged kit at the pinned version would
    // otherwise be announced as "no change".
    if (!item.installed)
      lines += fmt::format("{}: new install of {}", name, pin);
    else if (item.broken)
      lines += fmt::format("{}: GSD {} is incomplete, Quillbark installs it again", name, pin);
    else if (compare_with_pin(item.installed, pin) == Comparison::Matches)
      lines += fmt::format("{}: already {}, no change", name, pin);
    else
      lines += fmt::format("{}: {} to {}", name, *item.installed, pin);
    // Collected for the note on defaults.json, which is shown only when an agent other than Claude
    // takes part.
    if (item.adapter_id != "claude") others.push_back(name);
  }
  std::string note;
  if (!others.empty())
    note = fmt::format(
        "\n\nInstalling for {} also saves GSD's own settings file, defaults.json, in your user "
        "profile. Quillbark backs it up first.",
        names_text(others));
  ConfirmationRequest request;
  // The subject records the starting version of every agent, so the yes covers exactly the changes
  // listed in the dialog.
  request.subject = set_binding_text(items, pin);
  request.message = intro + "\n\n" + lines + note;
  const std::size_t n = items.size();
  const std::string first = display_name(items[0].adapter_id);
  // "none" keeps the titles printable for an item without a version. SingleUpgrade and UpdateSet
  // can also show a version that is not plain, as it was read.
  const std::string version = items[0].installed.value_or("none");
  switch (which) {
    case SetCase::InstallSet:
      request.kind = ConfirmKind::InstallSet;
      request.title = n == 1 ? fmt::format("Install GSD {} for {}?", pin, first)
                             : fmt::format("Install GSD {} for {} agents?", pin, n);
      request.confirm_label =
          n == 1 ? fmt::format("Install GSD {}", pin) : fmt::format("Install for {} agents", n);
      break;
    case SetCase::SingleInstall:
      request.kind = ConfirmKind::Install;
      request.title = fmt::format("Install GSD {} for {}?", pin, first);
      request.confirm_label = fmt::format("Install GSD {}", pin);
      break;
    case SetCase::SingleUpgrade:
      request.kind = ConfirmKind::Upgrade;
      request.title = fmt::format("Update {} from {} to {}?", first, version, pin);
      request.confirm_label = "Back up and update";
      break;
    case SetCase::Switch:
      request.kind = ConfirmKind::Switch;
      request.title = fmt::format("Switch {} from GSD {} to {}?", first, version, pin);
      request.confirm_label = "Back up and switch";
      break;
    case SetCase::UpdateSet: {
      request.kind = ConfirmKind::UpdateSet;
      // The dialog speaks of a repair only if every item is broken. With one broken agent and one
      // outdated agent it asks about an update, and the line for the broken one tells the
      // difference.
      const bool all_broken =
          std::ranges::all_of(items, [](const ConfirmItem& i) { return i.broken; });
      if (all_broken) {
        request.title = n == 1 ? fmt::format("Repair GSD for {}?", first)
                               : fmt::format("Repair GSD for {} agents?", n);
        request.confirm_label =
            n == 1 ? std::string("Back up and repair") : fmt::format("Repair {} agents", n);
      } else {
        request.title = n == 1 ? fmt::format("Update {} from {} to {}?", first, version, pin)
                               : fmt::format("Update GSD to {} for {} agents?", pin, n);
        request.confirm_label =
            n == 1 ? std::string("Back up and update") : fmt::format("Update {} agents", n);
      }
      break;
    }
  }
  return request;
}

// The pointer refers into the given vector, so it is valid only while that vector lives unchanged.
const BackupRecord* find_backup(const std::vector<BackupRecord>& records, std::string_view id) {
  for (const auto& record : records)
    if (record.id == id) return &record;
  return nullptr;
}

}  // namespace

// There is no range check: the kind must be one of the declared enum values.
std::string_view action_text(ConfirmKind kind) {
  return kActions[static_cast<std::size_t>(kind)];
}

// The position found is the enum value itself. Text that matches no entry exactly, including
// different case, gives nullopt.
std::optional<ConfirmKind> confirm_kind_from_action(std::string_view action) {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i] == action) return static_cast<ConfirmKind>(i);
  return std::nullopt;
}

// Drops expired entries. The caller must already hold mutex_. It runs on each mint and spend, so
// tokens nobody used are cleared without a timer.
void ConfirmTokens::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& item) {
    // Callers read the clock before taking the lock, so another thread may have stored an entry
    // with a slightly later time. Such an entry gets age zero instead of a negative age.
    const auto age = now > item.second.issued ? now - item.second.issued
                                              : std::chrono::steady_clock::duration::zero();
    // A token aged exactly 120 s still counts; it expires after that.
    return age > kTokenLifetime;
  });
}

std::string ConfirmTokens::mint(ConfirmKind kind, std::string subject) {
  std::string token = new_uuid_v4();
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  entries_[token] = Entry{kind, std::move(subject), now};
  return token;
}

// Removes the token only when kind and subject both match. A mismatch leaves it in place, which
// install_checked relies on when it tries the same token first as Install and then as Upgrade.
// Lookup, comparison and removal happen under one lock, so two threads cannot both spend a token.
Result<void> ConfirmTokens::spend(std::string_view token, ConfirmKind kind,
                                  std::string_view subject) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = entries_.find(token);
  if (it == entries_.end())
    return fail(ErrorKind::InvalidInput, "confirmation missing, already used or expired");
  if (it->second.kind != kind || it->second.subject != subject)
    return fail(ErrorKind::InvalidInput, "confirmation was given for a different action");
  entries_.erase(it);
  return {};
}

// Builds the text a token is bound to. With pin 1.19.0, Claude without a kit and Codex with an
// unreadable version give "claude:new->1.19.0,codex:unknown->1.19.0".
std::string set_binding_text(std::span<const ConfirmItem> items, std::string_view pin) {
  std::vector<std::string> parts;
  for (const auto& item : items) {
    // The install reads a version that is not plain as "unknown"; the binding
    // must say the same, and a raw text could hold "," or "->" itself.
    const std::string from = !item.installed                     ? std::string("new")
                             : is_plain_version(*item.installed) ? *item.installed
                                                                 : std::string("unknown");
    parts.push_back(fmt::format("{}:{}->{}", item.adapter_id, from, pin));
  }
  // Sorting makes the text independent of the order in which the agents were named, so minting and
  // spending need not agree on one.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

// Goes through the span version with a single item, so install_checked gets the same text as
// set_request does for one agent.
std::string set_binding_text(std::string_view adapter_id,
                             const std::optional<std::string>& installed, std::string_view pin) {
  ConfirmItem item{.adapter_id = std::string(adapter_id), .installed = installed};
  return set_binding_text(std::span<const ConfirmItem>(&item, 1), pin);
}

// Blocks until the user answers. The token is minted after the answer, so time spent reading the
// dialog does not use up its 120 s.
GsdConfirmation confirm_with_dialog(platform::ConfirmDialog* dialog, ConfirmTokens& tokens,
                                    const ConfirmationRequest& request, std::string_view pin) {
  // Without a dialog nobody can say yes, so the result is a decline and no token exists.
  if (!dialog) return confirmation::Declined{};
  const auto answer =
      dialog->ask({request.title, request.message, request.confirm_label, request.cancel_label});
  if (answer != platform::ConfirmDialog::Answer::Confirm) return confirmation::Declined{};
  confirmation::Confirmed confirmed{tokens.mint(request.kind, request.subject)};
  // An approved licence needs a second token for the install that follows. Its subject is the bare
  // pin, the form install_checked expects for Claude with the Install intent.
  if (request.kind == ConfirmKind::ApproveLicence)
    confirmed.install_token = tokens.mint(ConfirmKind::Install, std::string(pin));
  return confirmed;
}

// Runs detection, the admission check, the checks for the action and finally the dialog. Refusals
// are ordinary values; the Result carries an error only when the home folder or the backups folder
// cannot be resolved. Without runtimes the rows and items stay empty, and the request concerns
// Claude's kit.
Result<GsdConfirmation> request_confirmation(
    const ConfirmationContext& context, std::string_view action, std::string_view subject,
    const std::optional<std::vector<std::string>>& runtimes) {
  std::vector<const RuntimeRow*> rows;
  std::map<std::string, bool> cli_flags;
  if (runtimes) {
    // A list that is present must name one to eight agents. Later code can therefore read
    // (*runtimes)[0] and items[0] once it knows the list has one entry.
    if (runtimes->empty() || runtimes->size() > 8) return refused(RefusalCode::NotSupported);
    for (const auto& id : *runtimes) {
      const RuntimeRow* row = runtime_by_id(id);
      if (!row) return refused(RefusalCode::NotSupported);
      rows.push_back(row);
    }
    // Starts only after all ids are known, so one bad id costs no probing. A missing probe, a
    // failed probe and a row without a kit runtime all count as "not found".
    for (const RuntimeRow* row : rows) {
      bool found = false;
      if (has_kit_runtime(*row) && context.cli_probe) {
        auto probed = context.cli_probe(row->agent_id);
        found = probed && *probed;
      }
      cli_flags[std::string(row->agent_id)] = found;
    }
  }
  ASSIGN_OR_RETURN(fs::path home, platform::resolve_home_dir());
  const auto env = platform::process_env_reader();
  std::optional<fs::path> project;
  if (auto current = context.state->current_project()) project = fs::path(*current);
  const std::string pin = pinned_manifest().version;
  const ClaudeScopes scopes = detect_claude_scopes(home, project, env);
  ASSIGN_OR_RETURN(fs::path backups, kit_backups_dir());
  std::vector<ConfirmItem> items;
  // Items keep the order of the request, so items[0] belongs to the first runtime named.
  for (const RuntimeRow* row : rows) {
    RuntimeDetection d = detect_runtime(*row, home, env, pin);
    items.push_back({.adapter_id = d.adapter_id,
                     .installed = d.version,
                     .supported = d.supported,
                     .cli_detected = cli_flags[d.adapter_id],
                     .broken = d.status == RuntimeStatus::Broken});
  }
  const auto kind = confirm_kind_from_action(action);
  if (!kind) return refused(RefusalCode::Subject);
  {
    // Asks only whether a change could start now. The result ends with this block, so the slot is
    // not held while the dialog is open; install_checked asks again when the work begins.
    auto probe = begin_kit_change(context.state->admission());
    if (!probe)
      return refused(probe.error() == kRefusedChainRunning ? RefusalCode::ChainRunning
                                                           : RefusalCode::Busy);
  }
  // True for exactly one agent other than Claude. That choice selects the per-agent wording and
  // subject; otherwise install, upgrade and revert use Claude's form.
  const bool one_other = runtimes && runtimes->size() == 1 && (*runtimes)[0] != "claude";
  const std::string project_note =
      scopes.project ? fmt::format(
                           " This project has its own GSD {}, which stays active in this "
                           "project.",
                           scopes.project->version)
                     : std::string();

  Built built = refused(RefusalCode::Subject);
  switch (*kind) {
    case ConfirmKind::Install:
      // Claude's form binds to the bare pin instead of a binding text. The caller must pass that
      // same pin as the subject, so a page that still offers an earlier pin is refused.
      if (one_other) {
        built = set_request(SetCase::SingleInstall, items, pin);
      } else if (subject != pin || scopes.user_comparison != Comparison::None) {
        built = refused(RefusalCode::Subject);
      } else {
        built = ConfirmationRequest{
            .subject = pin,
            .title = fmt::format("Install GSD {}?", pin),
            .message = fmt::format("Quillbark will download GSD {}, check its fingerprint and "
                                   "licence, and install it into your account's .claude folder.",
                                   pin) +
                       project_note,
            .confirm_label = "Install",
            .kind = ConfirmKind::Install};
      }
      break;
    case ConfirmKind::Upgrade:
      // In Claude's form the kit must be strictly Older, unlike SingleUpgrade, which also takes
      // Unknown. The test of scopes.user protects the read of its version in the message.
      if (one_other) {
        built = set_request(SetCase::SingleUpgrade, items, pin);
      } else if (subject != pin || scopes.user_comparison != Comparison::Older || !scopes.user) {
        built = refused(RefusalCode::Subject);
      } else {
        built = ConfirmationRequest{
            .subject = pin,
            .title = fmt::format("Upgrade your account's GSD to {}?", pin),
            .message = fmt::format("Quillbark will back up your account's GSD {}, then install "
                                   "GSD {} into your account's .claude folder after checking its "
                                   "fingerprint and licence.",
                                   scopes.user->version, pin) +
                       project_note,
            .confirm_label = "Upgrade",
            .kind = ConfirmKind::Upgrade};
      }
      break;
    case ConfirmKind::Revert: {
      const std::string runtime = one_other ? (*runtimes)[0] : std::string("claude");
      if (one_other && !items[0].supported) {
        built = refused(RefusalCode::NotSupported, runtime);
        break;
      }
      // The subject is the id of a backup and is looked up among this runtime's own backups, so an
      // id that belongs to another agent is not found. A list that cannot be read is refused like
      // an unknown id.
      auto listed = list_runtime_backups(backups, runtime);
      const BackupRecord* backup = listed ? find_backup(*listed, subject) : nullptr;
      if (!listed) {
        built = refused(RefusalCode::Subject);
      } else if (!backup) {
        built = one_other ? refused(RefusalCode::Subject, runtime) : refused(RefusalCode::Subject);
      } else {
        const std::string date = backup_date(backup->created_at);
        // Eight characters are enough for the user to compare by eye; the token itself is bound to
        // the full backup id.
        const std::string fingerprint = backup->root_hash.substr(0, 8);
        ConfirmationRequest request;
        request.subject = backup->id;
        request.confirm_label = "Restore";
        request.kind = ConfirmKind::Revert;
        if (one_other) {
          const std::string name = display_name(runtime);
          request.title = fmt::format("Restore GSD {} for {}?", backup->version, name);
          request.message = fmt::format(
              "Quillbark will back up the GSD you have now ({}) for {}, then restore the copy "
              "saved on {} (fingerprint {}).",
              items[0].installed.value_or("none"), name, date, fingerprint);
        } else {
          request.title = fmt::format("Restore GSD {}?", backup->version);
          request.message = fmt::format(
              "Quillbark will back up your current GSD, then restore the copy saved on {} "
              "(fingerprint {}).",
              date, fingerprint);
        }
        built = std::move(request);
      }
      break;
    }
    case ConfirmKind::ApproveLicence: {
      // Valid only while run_gsd_install has a changed licence stored, and only for that exact
      // hash. Consent to one licence text thus cannot be used for another.
      auto pending = context.state->pending_licence();
      if (!pending || pending->licence_sha256 != subject) {
        built = refused(RefusalCode::Subject);
      } else {
        built = ConfirmationRequest{
            .subject = pending->licence_sha256,
            .title = "Approve GSD's new licence?",
            .message = fmt::format("The licence of GSD {} changed (new licence fingerprint {}). "
                                   "Choose Approve and install only if you accept the new "
                                   "licence.",
                                   pending->version, pending->licence_sha256.substr(0, 8)),
            .confirm_label = "Approve and install",
            .kind = ConfirmKind::ApproveLicence};
      }
      break;
    }
    case ConfirmKind::InstallSet:
    case ConfirmKind::UpdateSet:
    case ConfirmKind::Switch:
      // The set actions have no Claude default: without a list of runtimes there is nothing to act
      // on.
      if (!runtimes) {
        built = refused(RefusalCode::Subject);
      } else {
        built = set_request(*kind == ConfirmKind::InstallSet  ? SetCase::InstallSet
                            : *kind == ConfirmKind::UpdateSet ? SetCase::UpdateSet
                                                              : SetCase::Switch,
                            items, pin);
      }
      break;
    case ConfirmKind::CliToolsAdd:
    case ConfirmKind::CliToolsRemove:
    case ConfirmKind::CliToolsRestore:
      built = refused(RefusalCode::NotSupported);
      break;
  }
  // A refusal returns before any dialog appears, so the user is asked only about a change that
  // passed every check above.
  if (auto* refusal = std::get_if<confirmation::Refused>(&built)) return *refusal;
  return confirm_with_dialog(context.dialog.get(), *context.tokens,
                             std::get<ConfirmationRequest>(built), pin);
}

// The command around request_confirmation: it looks up shared objects, moves the blocking work off
// the coroutine and logs the outcome. The token is left out of the log.
rt::Task<Result<GsdConfirmation>> gsd_request_confirmation(
    cmd::AppHandle app, std::string action, std::string subject,
    std::optional<std::vector<std::string>> runtimes) {
  QB_INFO(kTarget, "gsd command: gsd_request_confirmation ENTRY action=" + action);
  ConfirmationContext context{
      .tokens = app.state().get<ConfirmTokens>(),
      .state = app.state().get<GsdState>(),
      .dialog = platform::scripted_confirm_dialog_from_env(),
      .cli_probe = catalogue_cli_probe(),
  };
  if (!context.dialog) context.dialog = app.state().get<platform::ConfirmDialog>();
  // A missing dialog is no error here, because confirm_with_dialog answers it with a decline.
  if (!context.tokens || !context.state)
    co_return fail(ErrorKind::Internal, "the GSD state is not set up");
  // Captures copies, so the worker shares no arguments with the coroutine while that is suspended.
  auto job = [context, action, subject, runtimes] {
    return request_confirmation(context, action, subject, runtimes);
  };
  Result<GsdConfirmation> reply = co_await rt::run_blocking(std::move(job));
  if (!reply) {
    QB_ERROR(kTarget, "gsd command: gsd_request_confirmation FAILED: " + reply.error().message());
    co_return reply;
  }
  if (std::holds_alternative<confirmation::Confirmed>(*reply)) {
    QB_INFO(kTarget, "gsd command: gsd_request_confirmation RETURN confirmed");
  } else if (std::holds_alternative<confirmation::Declined>(*reply)) {
    QB_INFO(kTarget, "gsd command: gsd_request_confirmation RETURN declined");
  } else {
    // Indexed by RefusalCode, so the order must follow that enum: NotSupported is 4 and so is its
    // place here.
    static constexpr std::array<std::string_view, 6> kNames = {
        "Subject", "Busy", "ChainRunning", "CliNotDetected", "NotSupported", "NewerThanPin"};
    QB_INFO(kTarget,
            fmt::format(
                "gsd command: gsd_request_confirmation RETURN refused {}",
                kNames[static_cast<std::size_t>(std::get<confirmation::Refused>(*reply).code)]));
  }
  co_return reply;
}

}  // namespace qb::gsd
