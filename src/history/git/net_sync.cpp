/*
 * Pulls and pushes one branch of a project against its GitHub origin. Both directions run the same
 * checks first, then read the token and do the network step in a scratch repository that holds no
 * work of the project; the result is carried back into the project by local git commands. In
 * lenient mode an origin that does not qualify, or a scratch configuration that does not pass,
 * leads to a plain git fetch or push in the project instead. Expected refusals travel as a
 * SyncFailure whose kind tells the caller what happened, and a success carries the flag that asks
 * for the binding to be stored.
 */
#include "history/git/net_sync.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <utility>

#include "history/git/current_branch.h"
#include "util/git_cmd/drawer_status.h"
#include "util/git_cmd/git_runner.h"
#include "util/git_cmd/github_remote.h"
#include "util/process/child.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::git::net {

namespace fs = std::filesystem;

namespace {

using Kind = SyncFailure::Kind;

constexpr std::size_t kProbeCap = 4u << 20;
constexpr std::chrono::seconds kProbeLimit{30};
constexpr std::size_t kHookStreamKeep = 65536;
constexpr std::chrono::seconds kHookReaderWait{5};

SyncOutcome failure(Kind kind) { return std::unexpected(SyncFailure{.kind = kind}); }
SyncOutcome remote_refused(std::string reason) {
  return std::unexpected(SyncFailure{.kind = Kind::NotGithubRemote, .reason = std::move(reason)});
}

// The C locale is what keeps git's messages in English. The callers below search standard error
// for fixed English phrases, so a run without it could be classified wrongly.
GitNetCommand plain(const fs::path& project, std::vector<std::string> args,
                    const GitNetContext& context) {
  return GitNetCommand{
      .folder = project, .args = std::move(args), .set = context.extra, .c_locale = true};
}

std::string forward_slashes(const fs::path& path) {
  std::string text = path.string();
  std::ranges::replace(text, '\\', '/');
  return text;
}

// The first steps both directions share: the branch rule, no operation in
// progress, the approved branch.
rt::Task<std::optional<SyncFailure>> common_checks(NetContextPtr context, fs::path project,
                                                   std::string branch) {
  if (!is_pushable_branch_name(branch)) co_return SyncFailure{.kind = Kind::Failed};
  auto operation = co_await read_operation(project, kProbeCap, kProbeLimit);
  if (!operation) co_return SyncFailure{.kind = Kind::Failed};
  if (*operation != GitOperation::None)
    co_return SyncFailure{.kind = Kind::OperationInProgress,
                          .operation = std::string(operation_name(*operation))};
  if (!expected_branch_ok(*context, branch)) co_return SyncFailure{.kind = Kind::TargetChanged};
  co_return std::nullopt;
}

// The expectation and binding checks; the store flag on a pass.
std::expected<bool, SyncFailure> origin_checks(const GitNetContext& context,
                                               const GithubOrigin& origin) {
  if (!expected_repository_ok(context, origin))
    return std::unexpected(SyncFailure{.kind = Kind::TargetChanged});
  BindingCheck binding = check_binding(context, origin);
  if (auto* unbound = std::get_if<BindingUnbound>(&binding))
    return std::unexpected(SyncFailure{.kind = Kind::RepoUnbound, .current = unbound->current});
  if (auto* changed = std::get_if<BindingChanged>(&binding))
    return std::unexpected(
        SyncFailure{.kind = Kind::RepoChanged, .bound = changed->bound, .current = changed->current});
  // std::get throws for any other alternative, so a new kind of BindingCheck needs its own branch
  // above.
  return std::get<BindingPass>(binding).store;
}

// Keeps two cases apart: no token source, no token or an empty one is NoGithub, while a source
// that itself fails is Failed. The double dereference at the end goes through the Result and then
// the optional.
rt::Task<std::expected<std::string, SyncFailure>> read_token(NetContextPtr context) {
  if (!context->token_source) co_return std::unexpected(SyncFailure{.kind = Kind::NoGithub});
  auto token = co_await context->token_source();
  if (!token) co_return std::unexpected(SyncFailure{.kind = Kind::Failed});
  if (!*token || (*token)->empty()) co_return std::unexpected(SyncFailure{.kind = Kind::NoGithub});
  co_return std::move(**token);
}

// Merges whatever the last fetch in this project wrote to FETCH_HEAD, so no other fetch may run
// between that one and this call. --ff-only refuses to create a merge commit, and --no-autostash
// overrides a merge.autostash setting that would put uncommitted changes aside.
rt::Task<SyncOutcome> fast_forward_fetch_head(fs::path project, NetContextPtr context) {
  std::vector<std::string> args{"merge", "--ff-only", "--no-autostash", "FETCH_HEAD"};
  auto run = co_await run_git_net(plain(project, std::move(args), *context));
  if (!run) co_return failure(Kind::Failed);
  if (run->success) co_return SyncDone{};
  // Only this phrase means the histories have parted; other refusals, such as local changes in the
  // way, are reported as Failed.
  if (run->err.find("Not possible to fast-forward") != std::string::npos)
    co_return failure(Kind::Diverged);
  co_return failure(Kind::Failed);
}

// The lenient way to pull: git resolves "origin" from the project's own configuration. The named
// branch lands in FETCH_HEAD, which the merge step then reads.
rt::Task<SyncOutcome> plain_pull(NetContextPtr context, fs::path project, std::string branch) {
  std::vector<std::string> args{"fetch", "origin", branch};
  auto run = co_await run_git_net(plain(project, std::move(args), *context));
  if (!run) co_return failure(Kind::Failed);
  if (!run->success)
    co_return failure(classify_git_failure(run->err, false) == FailureClass::Auth ? Kind::AuthFailed
                                                                                   : Kind::Failed);
  co_return co_await fast_forward_fetch_head(project, context);
}

// A push the remote rejected is shown as Diverged, the same kind a pull gives when it cannot
// fast-forward.
Kind push_failure_kind(std::string_view err) {
  switch (classify_git_failure(err, true)) {
    case FailureClass::Auth: return Kind::AuthFailed;
    case FailureClass::Rejected: return Kind::Diverged;
    case FailureClass::Other: break;
  }
  return Kind::Failed;
}

// Here git push itself runs the pre-push hook, so a declined hook has to be recognised from git's
// text. That test comes before the general classification, which has no class for it.
rt::Task<SyncOutcome> plain_push(NetContextPtr context, fs::path project, std::string branch,
                                 bool set_upstream) {
  std::vector<std::string> args{"push"};
  if (set_upstream) args.emplace_back("-u");
  args.emplace_back("origin");
  args.push_back(branch);
  auto run = co_await run_git_net(plain(project, std::move(args), *context));
  if (!run) co_return failure(Kind::Failed);
  if (run->success) co_return SyncDone{};
  if (run->err.find("pre-push hook declined") != std::string::npos)
    co_return std::unexpected(
        SyncFailure{.kind = Kind::HookDeclined, .hook_tail = hook_output_tail("", run->err)});
  co_return failure(push_failure_kind(run->err));
}

// Exit code 129 is git's code for wrong usage, and together with the usage text it means this git
// knows the command but not the arguments. A git without the command names 'hook' as unknown and
// points to git --help, so the second test goes by the text and ignores the code.
bool hook_command_unknown(std::optional<int> code, std::string_view err) {
  if (code == 129 && err.find("git hook run") != std::string_view::npos) return true;
  return err.find("'hook'") != std::string_view::npos &&
         err.find("git --help") != std::string_view::npos;
}

// A new 0600 file "qb-pre-push-" and six random characters in the system's
// temporary folder, holding `content`.
std::optional<fs::path> write_pre_push_input(std::string_view content) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // mkstemp writes the six characters into this string in place, so `name` holds the real path
  // only after the call.
  std::string name = (dir / "qb-pre-push-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped. A result of
  // zero or less gives up and removes the unfinished file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n <= 0) {
      ::close(fd);
      fs::remove(name, ec);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so a file whose close fails is not
  // used. On success the caller owns the file and must remove it.
  if (::close(fd) != 0) {
    fs::remove(name, ec);
    return std::nullopt;
  }
  return fs::path(name);
}

struct HookRun {
  std::string out{};
  std::string err{};
  // None when the limit passed and the hook was ended.
  std::optional<int> code{};
};

// One run of the hook (or of git running it): the plain runner's environment
// without its locale, the hook's limit, the newest 64 KiB of each stream, and
// whatever the hook left running ended with it.
rt::Task<Result<HookRun>> run_hook_process(NetContextPtr context, fs::path project,
                                           std::string program, std::vector<std::string> args,
                                           std::optional<std::string> input) {
  process::Command command{.program = std::move(program), .args = std::move(args), .cwd = project};
  // The order decides who wins: inherited names are removed first, then the prompt is switched
  // off, and the context's own values come last and can replace either.
  for (const std::string& name : net_removed_names()) set_env(command, name, std::nullopt);
  set_env(command, "GIT_TERMINAL_PROMPT", "0");
  for (const auto& [name, value] : context->extra) set_env(command, name, value);
  const process::StreamCap keep{.bytes = kHookStreamKeep, .overflow = process::Overflow::KeepTail};
  process::RunOptions options{.limit = context->hook_limit,
                              .input = std::move(input),
                              .output_on_timeout = true,
                              .kill_group_on_exit = true,
                              .drain_after_exit = kHookReaderWait,
                              .out_cap = keep,
                              .err_cap = keep,
                              .end_descendants = true};
  CO_ASSIGN_OR_RETURN(process::RunOutput run, co_await process::run_to_completion(
                                                  std::move(command), std::move(options)));
  // Keeping only the tail of a stream can cut into a character, so the bytes are made valid UTF-8
  // first. A run that hit its limit gets no code, which run_pre_push_hook treats as declined.
  co_return HookRun{.out = valid_utf8(run.out),
                    .err = valid_utf8(run.err),
                    .code = run.timed_out ? std::nullopt : run.status.code};
}

// The project's pre-push hook as git finds it (core.hooksPath honoured), when
// it is an executable file.
rt::Task<std::optional<fs::path>> pre_push_hook_program(NetContextPtr context, fs::path project) {
  std::vector<std::string> args{"rev-parse", "--git-path", "hooks/pre-push"};
  auto run = co_await run_git_net(plain(project, std::move(args), *context));
  if (!run || !run->success) co_return std::nullopt;
  fs::path hook(std::string(trim_white_space(run->out)));
  if (hook.empty()) co_return std::nullopt;
  // Git prints the path relative to the folder it ran in, which is the project, not this process's
  // working folder.
  if (hook.is_relative()) hook = project / hook;
  if (::access(hook.c_str(), X_OK) != 0 || !fs::is_regular_file(hook)) co_return std::nullopt;
  co_return hook;
}

}  // namespace

// Keeps the last ten lines that are not blank, standard output first and then standard error. With
// 4 lines of output and 8 of errors, the first 2 lines of output fall out.
std::vector<std::string> hook_output_tail(std::string_view out, std::string_view err) {
  std::deque<std::string> lines;
  for (std::string_view stream : {out, err}) {
    while (!stream.empty()) {
      const auto end = stream.find('\n');
      std::string line(trim_white_space(stream.substr(0, end)));
      if (!line.empty()) {
        lines.push_back(std::move(line));
        if (lines.size() > 10) lines.pop_front();
      }
      if (end == std::string_view::npos) break;
      stream.remove_prefix(end + 1);
    }
  }
  return {lines.begin(), lines.end()};
}

// None covers both a revision that does not exist and a git that could not run. Callers that treat
// none as "no such ref" therefore cannot tell the two apart.
rt::Task<std::optional<std::string>> rev_parse_verify(fs::path project, std::string revision,
                                                      NetContextPtr context) {
  std::vector<std::string> args{"rev-parse", "-q", "--verify", revision};
  auto run = co_await run_git_net(plain(project, std::move(args), *context));
  if (!run || !run->success) co_return std::nullopt;
  std::string text(trim_white_space(run->out));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

rt::Task<SyncOutcome> pull_flow(NetContextPtr context, fs::path project) {
  auto current = co_await git_branch::current_branch(project);
  if (!current) co_return failure(Kind::NoBranch);
  const std::string branch = *current;
  if (auto refused = co_await common_checks(context, project, branch))
    co_return std::unexpected(std::move(*refused));

  auto origin = co_await github_origin(project, context, false);
  if (!origin) {
    // Only lenient mode goes on without a recognised GitHub origin, and it does so before the
    // binding and the token are looked at.
    if (context->mode == EnvMode::Lenient) co_return co_await plain_pull(context, project, branch);
    co_return remote_refused("url");
  }
  auto store = origin_checks(*context, *origin);
  // This tests whether the checks passed, not the flag inside; the flag goes into SyncDone at the
  // end.
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto token = co_await read_token(context);
  if (!token) co_return std::unexpected(std::move(token.error()));

  sweep_stale_git_net(context->data_dir, kScratchMaxAge);
  // Commits the project already has are named to the scratch repository. Either may be missing, as
  // HEAD is before the first commit and the tracking ref before the first fetch; its entry is then
  // simply left out.
  HaveRefs haves;
  if (auto head = co_await rev_parse_verify(project, "HEAD", context))
    haves.emplace_back("refs/qb-have/head", *head);
  if (auto tracked = co_await rev_parse_verify(project, "refs/remotes/origin/" + branch, context))
    haves.emplace_back("refs/qb-have/origin", *tracked);
  auto prepared = co_await prepare_scratch_repo(project, origin->url, std::move(haves), context);
  if (!prepared) co_return failure(Kind::Failed);
  ScratchRepo scratch = std::move(*prepared);
  const ScreenResult screen =
      co_await screen_scratch_config(scratch.git_dir_arg(), scratch.folder(), origin->url, context);
  // Any result but Passed stops the scratch route before the network is used. The scratch
  // repository is removed first, since neither way out needs it.
  if (screen != ScreenResult::Passed) {
    scratch.remove();
    if (context->mode == EnvMode::Lenient) co_return co_await plain_pull(context, project, branch);
    co_return remote_refused("transport");
  }

  // The empty credential.helper clears the helpers set in git's configuration files. The refspec
  // writes to refs/qb/ inside the scratch repository, and its plus sign lets that ref move even
  // when the remote branch was rewritten.
  const std::vector<std::string> fetch_args{"-c",
                                            "credential.helper=",
                                            scratch.git_dir_arg(),
                                            "fetch",
                                            "--no-tags",
                                            origin->url,
                                            "+refs/heads/" + branch + ":refs/qb/" + branch};
  auto fetched = co_await run_with_askpass(scratch.folder(), fetch_args, std::nullopt, context);
  // The first try goes without the token, so a public repository is read without sending it. Only
  // an authentication failure leads to a second try with the token; other errors are kept as they
  // are.
  if (fetched && fetched->code != 0 &&
      classify_git_failure(fetched->err, false) == FailureClass::Auth)
    fetched = co_await run_with_askpass(scratch.folder(), fetch_args, *token, context);
  if (!fetched) co_return failure(Kind::Failed);
  if (fetched->code != 0)
    co_return failure(classify_git_failure(fetched->err, false) == FailureClass::Auth
                          ? Kind::AuthFailed
                          : Kind::Failed);

  // Brings the commits from the scratch repository into the project and moves origin's tracking
  // ref. This fetch also writes the FETCH_HEAD that the merge below reads, and it needs the
  // scratch folder, which may be removed only afterwards.
  std::vector<std::string> local_args{"fetch", "--no-tags", forward_slashes(scratch.git_dir()),
                                      "+refs/qb/" + branch + ":refs/remotes/origin/" + branch};
  auto local = co_await run_git_net(plain(project, std::move(local_args), *context));
  scratch.remove();
  if (!local || !local->success) co_return failure(Kind::Failed);
  // If the merge is refused, the tracking ref has already moved: the project knows the remote's
  // new commits while its own branch stays where it was.
  auto merged = co_await fast_forward_fetch_head(project, context);
  if (!merged) co_return merged;
  co_return SyncDone{.store_binding = *store, .full_name = origin->full_name};
}

rt::Task<SyncOutcome> push_flow(NetContextPtr context, fs::path project) {
  auto current = co_await git_branch::current_branch(project);
  if (!current) co_return failure(Kind::NoBranch);
  // Git fails on @{u} when the branch has no upstream, so a failed probe asks push_branch to set
  // one. A probe that could not run counts the same.
  process::Command upstream = git_command(project, {"rev-parse", "--abbrev-ref",
                                                    "--symbolic-full-name", "@{u}"});
  auto probe = co_await run_git(std::move(upstream), std::chrono::seconds(30));
  const bool set_upstream = !probe || !probe->success();
  co_return co_await push_branch(context, project, *current, set_upstream);
}

rt::Task<SyncOutcome> push_branch(NetContextPtr context, fs::path project, std::string branch,
                                  bool set_upstream) {
  if (auto refused = co_await common_checks(context, project, branch))
    co_return std::unexpected(std::move(*refused));
  auto origin = co_await github_origin(project, context, true);
  // Strict mode looks the origin up a second time without the push URLs, only to name the reason:
  // "pushUrl" when the fetch URL alone is accepted, "url" when it is not.
  if (!origin) {
    if (context->mode == EnvMode::Lenient)
      co_return co_await plain_push(context, project, branch, set_upstream);
    // Which URL failed: the fetch URL, or only the push URLs.
    auto fetch_only = co_await github_origin(project, context, false);
    co_return remote_refused(fetch_only ? "pushUrl" : "url");
  }
  auto store = origin_checks(*context, *origin);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto token = co_await read_token(context);
  if (!token) co_return std::unexpected(std::move(token.error()));

  // The commit is fixed here and used for the hook, the push and the tracking ref. Commits made on
  // the branch while the hook runs are not sent.
  auto tip = co_await rev_parse_verify(project, "refs/heads/" + branch, context);
  if (!tip) co_return failure(Kind::Failed);
  // The expected commit counts only when an expected branch was given with it.
  if (context->expected_branch && context->expected_head && *tip != *context->expected_head)
    co_return failure(Kind::TargetChanged);
  auto remote = co_await rev_parse_verify(project, "refs/remotes/origin/" + branch, context);
  // Git's convention for a ref that does not exist is an id of zeros. Taking the length from the
  // tip gives 40 zeros for SHA-1 and 64 for SHA-256.
  const std::string remote_commit = remote ? *remote : std::string(tip->size(), '0');

  // The real push starts from the scratch repository, so the project's hook is run here by hand.
  // It comes before the token is used for anything, and a refusal ends the push with nothing sent.
  auto hook = co_await run_pre_push_hook(context, project, branch, *tip, remote_commit, origin->url);
  if (!hook) co_return std::unexpected(std::move(hook.error()));

  sweep_stale_git_net(context->data_dir, kScratchMaxAge);
  HaveRefs no_haves;
  auto prepared = co_await prepare_scratch_repo(project, origin->url, std::move(no_haves), context);
  if (!prepared) co_return failure(Kind::Failed);
  ScratchRepo scratch = std::move(*prepared);
  const ScreenResult screen =
      co_await screen_scratch_config(scratch.git_dir_arg(), scratch.folder(), origin->url, context);
  if (screen != ScreenResult::Passed) {
    scratch.remove();
    if (context->mode == EnvMode::Lenient)
      co_return co_await plain_push(context, project, branch, set_upstream);
    co_return remote_refused("transport");
  }
  // Pushes the fixed commit by its id to the branch of the same name. There is no plus sign, so a
  // remote branch that has moved on refuses the push, which push_failure_kind reports as Diverged.
  std::vector<std::string> push_args{"-c",   "credential.helper=", scratch.git_dir_arg(),
                                     "push", origin->url,          *tip + ":refs/heads/" + branch};
  auto pushed = co_await run_with_askpass(scratch.folder(), std::move(push_args), *token, context);
  scratch.remove();
  if (!pushed) co_return failure(Kind::Failed);
  if (pushed->code != 0) co_return failure(push_failure_kind(pushed->err));

  // The push went to a URL from another repository, so git did not move the project's tracking
  // ref; this does it. The result is ignored because the commits have already reached the remote
  // and a failure here must not report the push as failed.
  std::vector<std::string> update{"update-ref", "-m", "push: " + branch,
                                  "refs/remotes/origin/" + branch, *tip};
  (void)co_await run_git_net(plain(project, std::move(update), *context));
  // Writes the two configuration values that git push -u would have set, so the next push_flow
  // finds an upstream.
  if (set_upstream) {
    std::vector<std::string> remote_key{"config", "branch." + branch + ".remote", "origin"};
    (void)co_await run_git_net(plain(project, std::move(remote_key), *context));
    std::vector<std::string> merge_key{"config", "branch." + branch + ".merge",
                                       "refs/heads/" + branch};
    (void)co_await run_git_net(plain(project, std::move(merge_key), *context));
  }
  co_return SyncDone{.store_binding = *store, .full_name = origin->full_name};
}

rt::Task<HookOutcome> run_pre_push_hook(NetContextPtr context, fs::path project,
                                        std::string branch, std::string tip,
                                        std::string remote_commit, std::string push_url) {
  const std::string ref = "refs/heads/" + branch;
  // One line in git's pre-push format: local ref, local id, remote ref, remote id. The ref appears
  // twice because the branch has the same name on both sides, as in "refs/heads/main", tip,
  // "refs/heads/main", remote commit.
  const std::string input = ref + " " + tip + " " + ref + " " + remote_commit + "\n";
  auto file = write_pre_push_input(input);
  if (!file) co_return std::unexpected(SyncFailure{.kind = Kind::Failed});
  // With --ignore-missing a project without the hook exits with 0 and so passes.
  std::vector<std::string> args{"hook", "run", "--ignore-missing",
                                "--to-stdin=" + forward_slashes(*file), "pre-push", "--",
                                "origin", push_url};
  auto run = co_await run_hook_process(context, project, "git", std::move(args), std::nullopt);
  std::error_code ec;
  // Removed before the result is looked at, so the file goes away on failure too. The second
  // attempt below does not need it: it gets the same line as standard input.
  fs::remove(*file, ec);
  if (!run) co_return std::unexpected(SyncFailure{.kind = Kind::Failed});
  // A git before 2.43 runs hooks but cannot feed them standard input: the
  // hook program git would run is then run here, the way git runs it.
  if (run->code == 129 && run->err.find("to-stdin") != std::string::npos) {
    auto hook = co_await pre_push_hook_program(context, project);
    // Git would skip a hook that is absent or not executable, so the push goes on.
    if (!hook) co_return HookPassed{};
    std::vector<std::string> hook_args{"origin", push_url};
    run = co_await run_hook_process(context, project, hook->string(), std::move(hook_args), input);
    if (!run) co_return std::unexpected(SyncFailure{.kind = Kind::Failed});
  }
  if (run->code == 0) co_return HookPassed{};
  // Exit code 0 has been dealt with, so what is left is a git that lacks the command, reported as
  // Failed, or a hook that refused. A hook that ran out of time has no code, skips this test and
  // counts as declined, with the output it had written so far.
  if (run->code && hook_command_unknown(run->code, run->err))
    co_return std::unexpected(SyncFailure{.kind = Kind::Failed});
  co_return std::unexpected(
      SyncFailure{.kind = Kind::HookDeclined, .hook_tail = hook_output_tail(run->out, run->err)});
}

}  // namespace qb::git::net
