/*
 * Checks what a kit change reports and remembers: the JSON for failure codes, outcomes and
 * progress steps, the GsdState held in memory, and the recovery note on disk. Sending progress and
 * writing or clearing the note hand no error back here, so LogCapture is set up before those calls
 * and its text is searched afterwards. The JSON is compared as whole strings, which fixes field
 * names, their order and their spelling.
 */
#include "gsd/kit_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gsd/recovery.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::gsd {
namespace {

TEST(GsdKitState, FailureCodesAndOutcomesGoOutAsText) {
  // The rows follow the numeric order of the enum from 0, and the loop compares each code with its
  // index: Busy, for one, must be 8. Inserting or moving a value fails here, while a value added
  // at the end needs a new row to be covered.
  const std::pair<GsdFailureCode, std::string_view> codes[] = {
      {GsdFailureCode::Fingerprint, "fingerprint"},
      {GsdFailureCode::NodeMissing, "node_missing"},
      {GsdFailureCode::NodeTooOld, "node_too_old"},
      {GsdFailureCode::Download, "download"},
      {GsdFailureCode::Extract, "extract"},
      {GsdFailureCode::Installer, "installer"},
      {GsdFailureCode::Backup, "backup"},
      {GsdFailureCode::Token, "token"},
      {GsdFailureCode::Busy, "busy"},
      {GsdFailureCode::ChainRunning, "chain_running"},
      {GsdFailureCode::NewerThanPin, "newer_than_pin"},
      {GsdFailureCode::NotRestored, "not_restored"},
      {GsdFailureCode::Unknown, "unknown"},
  };
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(codes[i].first), i);
    EXPECT_EQ(json::to_string(codes[i].first), "\"" + std::string(codes[i].second) + "\"");
  }
  // The two naming styles are both part of the format: kinds and field names are in camel case, as
  // in licenceChanged, and failure codes use underscores, as in not_restored.
  EXPECT_EQ(json::to_string(GsdInstallOutcome{install_outcome::Installed{"1.19.0"}}),
            R"({"kind":"installed","version":"1.19.0"})");
  EXPECT_EQ(
      json::to_string(GsdInstallOutcome{install_outcome::LicenceChanged{"new", "old", "ab"}}),
      R"({"kind":"licenceChanged","newLicence":"new","recordedLicence":"old","newLicenceSha256":"ab"})");
  EXPECT_EQ(json::to_string(
                GsdInstallOutcome{install_outcome::Failed{GsdFailureCode::NotRestored, true}}),
            R"({"kind":"failed","code":"not_restored","replaced":true})");
}

// Keeps the messages in order of arrival. Once closed is set, try_send returns an error and
// records nothing, so the number of messages shows what got through; send itself does not look at
// the flag.
class RecordingChannel final : public cmd::ChannelSink {
 public:
  void send(std::string json) override { messages.push_back(std::move(json)); }
  Result<void> try_send(std::string json) override {
    if (closed) return fail(ErrorKind::Unavailable, "the window is gone");
    send(std::move(json));
    return {};
  }
  bool closed = false;
  std::vector<std::string> messages;
};

TEST(GsdKitState, ProgressIsBestEffortOnTheCommandsChannel) {
  qb::test::LogCapture log;
  auto sink = std::make_shared<RecordingChannel>();
  cmd::Channel channel(4, sink);
  // The last argument says whether the step is finished: false goes out as active and true as
  // done.
  send_progress(channel, GsdProgressStep::BackingUp, false);
  send_progress(channel, GsdProgressStep::BackingUp, true);
  EXPECT_EQ(sink->messages, (std::vector<std::string>{R"({"step":"backing_up","state":"active"})",
                                                      R"({"step":"backing_up","state":"done"})"}));
  // A failed delivery must not stop the caller; it leaves one log line per message. Two sends to
  // the closed sink therefore give two lines, and the channel without a sink gives one line with a
  // different reason.
  sink->closed = true;
  send_progress(channel, GsdProgressStep::Installing, false);
  send_progress(channel, GsdProgressStep::Installing, true);
  send_progress(cmd::Channel(5, nullptr), GsdProgressStep::Restoring, false);
  EXPECT_EQ(sink->messages.size(), 2u);
  std::string text = log.text();
  EXPECT_EQ(
      qb::test::LogCapture::count(text, "gsd command: progress not delivered: the window is gone"), 2u);
  EXPECT_EQ(
      qb::test::LogCapture::count(text, "gsd command: progress not delivered: the channel is closed"),
      1u);
}

TEST(GsdKitState, StateKeepsItsPartsApart) {
  GsdState state(std::make_shared<GsdAdmission>());
  EXPECT_NE(state.admission(), nullptr);
  EXPECT_EQ(state.current_project(), std::nullopt);
  // Both parts are set before either is read back, so a setter that disturbed the other part would
  // show.
  state.set_current_project("p1");
  state.set_pending_licence(PendingLicenceChange{"1.19.0", std::string(64, 'a')});
  EXPECT_EQ(state.current_project(), "p1");
  EXPECT_EQ(state.pending_licence()->version, "1.19.0");
}

// Counts milliseconds from the start of 1970 in UTC.
std::chrono::system_clock::time_point at(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(GsdRecoveryNote, WrittenPrettyWithItsNullAndClearedQuietlyWhenMissing) {
  // A whole second is written without a fraction, while the extra 120 ms of the next record appear
  // as .120. A missing backup is written as null, not left out.
  EXPECT_EQ(recovery_record_text({"uninstall", std::nullopt, at(1'700'000'000'000)}),
            "{\n  \"schema\": 1,\n  \"failed_step\": \"uninstall\",\n  \"pre_change_backup\": "
            "null,\n  \"at\": \"2023-11-14T22:13:20+00:00\"\n}");
  EXPECT_EQ(recovery_record_text({"restore", "b-1", at(1'700'000'000'120)}),
            "{\n  \"schema\": 1,\n  \"failed_step\": \"restore\",\n  \"pre_change_backup\": "
            "\"b-1\",\n  \"at\": \"2023-11-14T22:13:20.120+00:00\"\n}");

  qb::test::TempDir dir;
  qb::test::LogCapture log;
  auto path = dir / "recovery.json";
  // Nothing exists at this path yet, so this call must do nothing and log nothing.
  clear_recovery_record(path);
  write_recovery_record(path, "validate", "b-2");
  std::ifstream in(path);
  std::stringstream body;
  body << in.rdbuf();
  // write_recovery_record takes no time argument, so the text cannot be known in advance; the note
  // is parsed and checked field by field.
  auto parsed = json::parse(body.str());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("failed_step").as_string(), "validate");
  EXPECT_EQ(parsed->at("pre_change_backup").as_string(), "b-2");
  clear_recovery_record(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  log_install_note("revert failed at reinstall: exit 1");
  std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(text, "gsd command: cleared the recovery note"), 1u);
  // The word occurs once in the whole log, so neither the first clear nor the successful write
  // mentioned the note.
  EXPECT_EQ(qb::test::LogCapture::count(text, "recovery"), 1u);
  EXPECT_NE(text.find("gsd install: revert failed at reinstall: exit 1"), std::string::npos);
}

// The kit's data folder may not exist yet when a revert first fails: the
// note is still written, so that the state survives a restart.
TEST(GsdRecoveryNote, WrittenIntoAKitFolderNotMadeYet) {
  qb::test::TempDir dir;
  qb::test::LogCapture log;
  // Two folder levels are missing, so making only the direct parent would not be enough.
  auto path = dir / "gsd" / "kit" / "recovery.json";
  write_recovery_record(path, "restore", std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << log.text();
}

}  // namespace
}  // namespace qb::gsd
