// Pictures written beside a prompt for the programs that read files, and the
// small text checks of role-turn admission.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/input/prompt_images.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;

// Encodes three bytes at a time as one 24-bit number cut into four 6-bit indexes. FF D8 FF gives
// 63, 61, 35, 63, which is "/9j/".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the bound as i + 2 keeps the unsigned size from wrapping for inputs shorter than three
  // bytes. The casts to unsigned char stop bytes above 7F from being sign-extended into the
  // neighbouring bits.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  // One byte left over gives two characters and "==", so "a" becomes "YQ=="; two left over give
  // three characters and one "=".
  if (bytes.size() - i == 1) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// The eight PNG signature bytes followed by filler, twelve bytes in all. Only the signature is
// real, as no test decodes a picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(PromptImages, RecognisesTheFourSignaturesInOrder) {
  EXPECT_EQ(sniff_image_kind(kPng)->media_type, "image/png");
  EXPECT_EQ(sniff_image_kind("\xFF\xD8\xFF")->extension, "jpg");
  EXPECT_EQ(sniff_image_kind("GIF89a")->media_type, "image/gif");
  // The four bytes after RIFF hold a length that varies from file to file, so arbitrary values
  // there must not matter.
  EXPECT_EQ(sniff_image_kind("RIFF\1\2\3\4WEBP")->media_type, "image/webp");
  EXPECT_FALSE(sniff_image_kind("RIFF\1\2\3\4WEB"));  // 11 bytes
  EXPECT_FALSE(sniff_image_kind("hello"));
  EXPECT_EQ(*decode_base64(base64("any bytes\x01")), "any bytes\x01");
  // Three characters are not a whole base64 group, and "!" in the next case lies outside the
  // alphabet.
  EXPECT_FALSE(decode_base64("abc"));
  EXPECT_FALSE(decode_base64("ab!="));
}

TEST(PromptImages, WritesEachImageAndMentionsItsFile) {
  qb::test::TempDir dir;
  const fs::path folder = dir / "images" / "turn";
  // Without attachments the prompt comes back unchanged and the folder is not even created.
  auto plain = save_prompt_images_in(folder, "just text", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->prompt, "just text");
  EXPECT_TRUE(plain->files.empty());
  EXPECT_FALSE(fs::exists(folder));

  // A text between two images keeps its place in the prompt but makes no file: three attachments
  // yield two files, and the parts are joined by single blanks.
  std::vector<PromptAttachment> attachments{
      ImageAttachmentPayload{"image/png", base64(kPng)}, TextAttachment{"between"},
      ImageAttachmentPayload{"image/jpeg", base64("\xFF\xD8\xFF")}};
  auto saved = save_prompt_images_in(folder, "look", attachments);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->files.size(), 2u);
  EXPECT_EQ(saved->files[0].extension(), ".png");
  EXPECT_EQ(saved->files[1].extension(), ".jpg");
  EXPECT_EQ(saved->prompt,
            "look @" + saved->files[0].string() + " between @" + saved->files[1].string());
  std::ifstream in(saved->files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPng);
  EXPECT_TRUE(cleanup_prompt_images_in(dir / "images", saved->files).empty());
  EXPECT_FALSE(fs::exists(saved->files[0]));

  // With an empty prompt the mention stands alone, with no blank in front of it.
  auto only_image =
      save_prompt_images_in(folder, "", {ImageAttachmentPayload{"image/png", base64(kPng)}});
  ASSERT_TRUE(only_image);
  EXPECT_EQ(only_image->prompt, "@" + only_image->files[0].string());
}

TEST(PromptImages, RefusesWhatIsNotTheImageItClaims) {
  qb::test::TempDir dir;
  const fs::path folder = dir / "images" / "turn";
  // The error is only the expected beginning of the message, since a decoding failure adds its own
  // detail.
  struct Case {
    ImageAttachmentPayload image;
    std::string error;
  };
  // The claimed type is compared as exact text, so "image/jpg" fails against the sniffed
  // "image/jpeg". The last image is 12 bytes of kPng plus filler up to one byte over the cap; the
  // limit counts decoded bytes, not base64 characters.
  const Case cases[] = {
      {{"image/png", "not base64!"}, "base64 decode failed: "},
      {{"image/jpg", base64("\xFF\xD8\xFF")},
       "magic-byte mismatch: claimed image/jpg but bytes are image/jpeg"},
      {{"image/png", base64("plain text")},
       "image bytes do not match a known PNG/JPEG/GIF/WebP signature"},
      {{"image/png", base64(kPng + std::string(kPromptImageCap + 1 - kPng.size(), 'x'))},
       "image too large: 5242881 bytes (cap 5242880 bytes)"},
  };
  for (const auto& c : cases) {
    auto saved = save_prompt_images_in(folder, "t", {c.image});
    ASSERT_FALSE(saved) << c.error;
    EXPECT_TRUE(saved.error().message().starts_with(c.error)) << saved.error().message();
  }
  EXPECT_FALSE(fs::exists(folder)) << "a refused image made its folder";
  // Exactly 5242880 bytes, which is 5 * 1024 * 1024, is still accepted: the cap is inclusive.
  auto at_cap = save_prompt_images_in(
      folder, "t",
      {ImageAttachmentPayload{"image/png",
                              base64(kPng + std::string(kPromptImageCap - kPng.size(), 'x'))}});
  EXPECT_TRUE(at_cap) << at_cap.error().message();
}

TEST(PromptImages, AFolderNameNeverLeavesTheImagesRoot) {
  qb::test::TempDir dir;
  qb::test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir / "data").string());
  const std::vector<PromptAttachment> png{ImageAttachmentPayload{"image/png", base64(kPng)}};
  for (std::string_view bad : {"../../escape", "..", "a/b", ""}) {
    auto saved = save_prompt_images("t", png, bad);
    ASSERT_FALSE(saved) << bad;
    EXPECT_TRUE(saved.error().message().starts_with("image folder name "))
        << saved.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // The name is checked before anything is created, so four refusals leave no images folder
  // behind.
  EXPECT_FALSE(fs::exists(dir / "data" / "Quillbark" / "images"));
  auto saved = save_prompt_images("t", png, "session-1");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->files.at(0).parent_path(), dir / "data" / "Quillbark" / "images" / "session-1");
}

TEST(AdmissionTextChecks, NoBuildPhrasesSlugIdsAndFinishedRecords) {
  // Case, hyphens, punctuation and doubled blanks do not hide a phrase, but "no builds" below is
  // not taken for "no build".
  EXPECT_TRUE(asks_for_no_build("Make it in vanilla-JS!!"));
  EXPECT_TRUE(asks_for_no_build("NO  BUILD-STEP please"));
  EXPECT_TRUE(asks_for_no_build("a framework-free game"));
  EXPECT_FALSE(asks_for_no_build("no builds"));
  EXPECT_FALSE(asks_for_no_build(std::nullopt));

  for (std::string_view ok : {"a", "1-b", "abc-def-0"}) EXPECT_TRUE(is_slug_id(ok)) << ok;
  // The length limit is inclusive: 48 characters pass and 49 do not.
  EXPECT_TRUE(is_slug_id(std::string(48, 'a')));
  for (std::string_view bad : {"", "-a", "Abc", "a_b"}) EXPECT_FALSE(is_slug_id(bad)) << bad;
  EXPECT_FALSE(is_slug_id(std::string(49, 'a')));

  const std::vector<DoneRecordCandidate> records{
      {"a", "x", "running", "/a"}, {"b", "y", "done", "/b"}, {"c", "z", "done", "/c"}};
  // Without an id the first finished record wins, so "a", which is still running, is passed over
  // for "b".
  EXPECT_EQ(first_done_record(records, std::nullopt)->id, "b");
  EXPECT_EQ(first_done_record(records, "c")->path, "/c");
  // A named record that is not done gives nothing; there is no falling back to another finished
  // one.
  EXPECT_FALSE(first_done_record(records, "a"));
}

}  // namespace
}  // namespace qb::agents
