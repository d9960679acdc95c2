/*
 * Holds the fixed wording that landing uses to say why finished work is not in Git history or why
 * merging is paused. The history texts come in sets whose trailing digit marks the same cause: a
 * short one for the user and a resequence paragraph for the Lead, which follows on from a shared
 * head. The card texts have a digit series of their own, and the defer texts cover entries in the
 * main checkout that hold up merging. A placeholder has no name or index, so the values must be
 * supplied in the order and number in which the sentence has them.
 */
#pragma once
// The texts the landing ladders write for the user and for the Lead, word for
// word; "{}" marks where a count or a name goes.

#include <string_view>

namespace qb::landing::texts {

// Cause 0 names no refusal, only the gap between done cards and uncommitted entries. As in the
// other numbered user texts of this series, the card count comes first and the entry count second:
// 3 and 5 give "3 cards are done and Git reports 5 uncommitted entries". Swapped values would
// still read as a sentence, so nothing but the order guards the meaning.
inline constexpr std::string_view kHistoryUserText0 =
    "Finished work is not reaching Git history: {} cards are done and Git reports {} uncommitted entries in this folder. Commit or move them so the record matches the board.";
inline constexpr std::string_view kHistoryUserText1 =
    "No Git identity is set here, so Quillbark will not author commits under a made-up name. {} cards done, {} entries uncommitted. Set user.name and user.email in this folder.";
inline constexpr std::string_view kHistoryUserText2 =
    "One turn changed too many entries for Quillbark to commit safely: {} cards done, {} entries uncommitted. Commit them yourself, or add a .gitignore for build output.";
inline constexpr std::string_view kHistoryUserText3 =
    "Quillbark refused its own commit because the assembled set did not match the turn's work: {} cards done, {} entries uncommitted. Nothing was written. Commit them yourself.";
// The promised retry has to agree with resequence paragraph 4, which tells the Lead that no
// resequence is needed.
inline constexpr std::string_view kHistoryUserText4 =
    "This branch moved while Quillbark was building a commit, so nothing was written: {} cards done, {} entries uncommitted. Close other Git tools and the next turn retries.";
inline constexpr std::string_view kHistoryUserText5 =
    "This project is not on a branch, so Quillbark has no ref to commit onto: {} cards done, {} entries uncommitted. Check out a branch in this folder.";
inline constexpr std::string_view kHistoryUserText6 =
    "This project is mid-merge with unresolved conflicts, so Quillbark will not commit: {} cards done, {} entries uncommitted. Finish or abort the merge first.";
inline constexpr std::string_view kHistoryUserText7 =
    "Quillbark could not read or stage this project's changes, so nothing was committed: {} cards done, {} entries uncommitted. Check that the folder is a readable git repository.";
inline constexpr std::string_view kHistoryUserText8 =
    "A lane was cut from a base that does not carry the finished work above it: {} cards done, {} entries uncommitted. Let the next pass reconcile, or commit them yourself.";
// Takes three values: finished cards, the user's entries, then Quillbark's own entries. The last
// two are counted apart, so with 6 user entries and 2 own ones the middle value is 6, not 8.
// Entries are not files: one rename plus one untracked folder of 50 files makes 2. The closing
// blank line lets a resequence paragraph be joined straight on.
inline constexpr std::string_view kHistoryLeadHead =
    "Quillbark has finished {} cards in this project, but their work has NOT reached Git history. Git reports {} status ENTRIES in the main working tree that belong to the user, separate from Quillbark's own .quillbark entries, of which Git reports {}. Note that these are status entries as Git reports them, not a file count: a rename is one entry naming two paths, and an untracked directory is one entry however many files it holds.\n\nQuillbark will NOT commit, stash, clean, check out over or discard those entries, and you must not arrange for anyone else to do so either. They are the user's working tree and only the USER may move them.\n\n";
// Takes no values, as is true of all nine resequence paragraphs; the counts belong to the head
// before it. The ban on re-running leads because the work is already in the tree.
inline constexpr std::string_view kHistoryResequence0 =
    "Suggested resequence: DO NOT re-run the finished cards. Their work already exists in the working tree as the entries above, and re-running would author it a second time on top of itself. Quillbark's commit seam is what should have recorded this work and it did not run or found nothing to record. Report this to the user rather than planning around it.";
// A new plan cannot supply an identity, so this ends by telling the Lead to report and wait.
// Wording that invited a board change here would set off work that meets the same refusal.
inline constexpr std::string_view kHistoryResequence1 =
    "Suggested resequence: DO NOT re-run the finished cards. This is an ENVIRONMENT fault and no board change fixes it: this project has no Git user.name and user.email, so Quillbark refuses to author commits on the user's own history under a fabricated identity. Only the user can set that identity. Report it and wait.";
inline constexpr std::string_view kHistoryResequence2 =
    "Suggested resequence: DO NOT re-run the finished cards. One turn changed more entries than Quillbark will commit in a single pass, which usually means build output or a dependency directory is untracked. The recovery is a .gitignore or a manual commit by the user, not a re-plan.";
inline constexpr std::string_view kHistoryResequence3 =
    "Suggested resequence: DO NOT re-run the finished cards. Quillbark refused its own commit because the set it assembled did not match the set it intended, and nothing was written to history or to the index. This is an internal safety refusal, not a statement about the work. Report it.";
// A commit built on the old tip lacks whatever the other process added, so installing it would
// drop that work from the branch. Hence nothing is installed and the next turn starts from the new
// tip.
inline constexpr std::string_view kHistoryResequence4 =
    "Suggested resequence: NONE, and DO NOT re-run the finished cards. Another Git process moved this branch while the commit was being assembled, so the commit was not installed. This is transient and the next turn retries on its own.";
// A commit made on a detached HEAD belongs to no branch and is easily lost at the next checkout,
// which is why this cause waits for the user.
inline constexpr std::string_view kHistoryResequence5 =
    "Suggested resequence: DO NOT re-run the finished cards. This project's HEAD is not on a branch, so there is no ref for Quillbark to commit onto. Only the user can check out a branch. Report it and wait.";
// Git keeps several versions of a conflicted path in its index until the conflict is settled, so
// there is no single content to record.
inline constexpr std::string_view kHistoryResequence6 =
    "Suggested resequence: DO NOT re-run the finished cards. This project is mid-merge with unresolved conflicts, so no path in it has a settled content and committing would freeze a conflict into history. Only the user can finish or abort that merge.";
inline constexpr std::string_view kHistoryResequence7 =
    "Suggested resequence: DO NOT re-run the finished cards. Quillbark could not read or stage this project's changes at all, so this pass is evidence of NOTHING about the work itself. Report it as an environment fault and wait.";
inline constexpr std::string_view kHistoryResequence8 =
    "Suggested resequence: DO NOT re-run the finished cards; their work is safe. A lane was cut from a base that does not carry the finished work above it, so the two histories have diverged. Let the next pass reconcile it.";
// Has no placeholders: when the status cannot be read there are no counts to give, and a 0 would
// look like a clean tree.
inline constexpr std::string_view kHistoryProbeFailedText =
    "Work is not reaching Git history: Quillbark could not read this project's git status. Check that the folder is a readable git repository.";
// The digits of the park reasons are 0, 1, 3, 4 and 5, so they cannot serve as positions in a
// gapless array. Short user texts exist for 3, 4 and 5; the longer Lead texts for a card match the
// situations of 0 and 1.
inline constexpr std::string_view kCardParkReason0 =
    "The turn for this card authored no commits, so there was nothing to bring into the project. Paused until the task is re-scoped.";
inline constexpr std::string_view kCardParkReason1 =
    "Finished work is sitting as uncommitted entries in the project folder rather than on this card's branch. Paused for you to reconcile.";
// Differs from reason 0, where there are no commits, and from reason 1, where the work is
// uncommitted. Here the commits exist, so re-scoping the task would be the wrong remedy.
inline constexpr std::string_view kCardParkReason3 =
    "This card's commits are real but did not reach the project tree, so the merge advanced a different checkout. Paused for review.";
// Leaves the cause open on purpose: a failed read must not turn into reason 0, which would blame
// the turn for authoring nothing.
inline constexpr std::string_view kCardParkReason4 =
    "Quillbark could not read this project's git state, so the cause is not known yet. Paused until the repository reads cleanly.";
inline constexpr std::string_view kCardParkReason5 =
    "Quillbark could not settle which folder this project resolves to, so landing cannot be verified. Paused until the root is settled.";
inline constexpr std::string_view kCardUserText3 =
    "Integration is paused: the merge advanced a checkout that is not this project's folder. Check which folder this project points at.";
inline constexpr std::string_view kCardUserText4 =
    "Integration is paused: Quillbark could not read this project's git state. Check that the folder is a readable git repository.";
inline constexpr std::string_view kCardUserText5 =
    "Integration is paused: Quillbark could not resolve this project's root folder. Check the project's folder setting and open it again.";
inline constexpr std::string_view kDeferProbeFailedText =
    "Integration is paused: Quillbark could not read this project's git status. Check that the folder is a readable git repository.";
// Takes one value, the user's entries, and untracked ones count as well: two modified files and
// one untracked folder give 3. Quillbark's own entries are left to the Lead's text, since the user
// is not asked to move them.
inline constexpr std::string_view kDeferUserText =
    "Integration is paused: Git reports {} uncommitted or untracked entries here. Commit or move them so finished work can merge.";
// Takes two values, the user's entries and then Quillbark's own. There is no card id because the
// obstacle is the state of the main checkout, not one card. The Lead is told that merging resumes
// by itself, so that it does not plan new work to get round the pause.
inline constexpr std::string_view kDeferLeadText =
    "Ordered integration cannot merge finished lane work into this project's main checkout. Git reports {} status ENTRIES in the working tree that belong to the user. Those are separate from Quillbark's own .quillbark entries, of which Git reports {}. Note that these are status entries as Git reports them, not a file count: a rename is one entry naming two paths, and an untracked directory is one entry however many files it holds.\n\nQuillbark will NOT commit, stash, clean, check out over or discard those entries, and you must not arrange for anyone else to do so either. They are the user's uncommitted work and only the user may move them.\n\nSuggested resequence: do not re-run the tasks that already finished, they are done and their work is safe on their lane branches. Ask the user to commit or move these entries. Integration resumes on its own on the next pass once the tree is clean, with no further action from you.\n\nNote that a modified, uninitialized or untracked-content SUBMODULE is reported as one of these entries, and is resolved inside the submodule rather than by committing in the parent project.";
// Takes the card id alone. It states as fact that the working tree is clean, so it fits only after
// a status read that showed no user entries. It is also the one Lead text here that asks for the
// task to be dispatched again, in changed form; the others forbid a re-run.
inline constexpr std::string_view kCardLeadNothing =
    "Ordered integration finished a card whose turn authored NO commits, so there was nothing to bring into this project. The card is identified by its id, {}; the board carries no separate title for it.\n\nGit reports zero commits on that card's lane branch beyond the base the merge started from, and the project's working tree is clean, so this is not a case of work sitting somewhere unexpected. The turn simply ended without authoring anything.\n\nSuggested resequence: RE-SCOPE OR RE-DISPATCH THIS TASK. Its description was probably satisfied without any change being needed, or it was too vague to act on. Split it, restate what file or behaviour must change, or drop it if it is already covered by another card. Do not re-run it unchanged; the same turn will end the same way.";
// Takes the card id first, then the user's entries, then Quillbark's own: "c7", 5 and 2 say that
// card c7 is held up by 5 entries, with 2 more set apart. The id leads here, while the defer text
// starts with a count, so an argument list cannot be shared between them.
inline constexpr std::string_view kCardLeadWrongTree =
    "Ordered integration could not bring a finished card's work into this project. The card is identified by its id, {}; the board carries no separate title for it.\n\nThe work is not missing. Git reports {} status ENTRIES in the project's working tree that belong to the user, separate from Quillbark's own .quillbark entries, of which Git reports {}. Note that these are status entries as Git reports them, not a file count: a rename is one entry naming two paths, and an untracked directory is one entry however many files it holds.\n\nQuillbark will NOT commit, stash, clean, check out over or discard those entries, and you must not arrange for anyone else to do so either. They are the user's uncommitted work and only the USER may move them.\n\nSuggested resequence: DO NOT RE-RUN THIS TASK. Its work already exists in the project folder as the entries above; re-running would author it a second time on top of itself. Ask the user to reconcile those entries first. Landing resumes on its own once the work is committed where it belongs.\n\nNote that a modified, uninitialized or untracked-content SUBMODULE is reported as one of these entries, and is resolved inside the submodule rather than by committing in the parent project.";

// Opens with a blank line because the Lead texts for cards and defers end without a line break,
// and closes with one so that the first example starts on its own line.
inline constexpr std::string_view kExamplesHeading = "\n\nExamples of the entries Git reported:\n";

}  // namespace qb::landing::texts
