/*
 * Opens media files through the access checks and pins the answer for each way a path can be
 * refused: its name, its place, links, its file type and its size. The tests lay out real files,
 * links, a FIFO and sparse files in a temporary project, then compare the refusal's wire form, a
 * short reason and a sentence for the user. The pure name functions are tested on strings alone,
 * and the audio readers on their own lower cap and on the digest put before the bytes.
 */
#include "workspace/media/media_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "support/temp_dir.h"
#include "util/hashed_copy.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void media_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A sparse file of `size` bytes: the caps are checked without reading.
void media_put_sized(const fs::path& p, std::uint64_t size) {
  // The file is made empty first because truncate needs an existing one; it then grows without any
  // data being written. A failed ASSERT here leaves only this helper, and the test that called it
  // goes on.
  media_put(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

struct OpenCase {
  std::string rel;
  std::string reason;    // empty: opens
  std::string sentence;  // checked when not empty
};

TEST(MediaOpen, EveryCheckRefusesWithItsReasonAndSentence) {
  test::TempDir project;
  // A sibling of the project, so that a link can lead outside it. It is not owned by a TempDir,
  // which is why the test removes it by hand at its end.
  const fs::path outside_dir = project.path().parent_path() / (project.path().filename().string() + "-out");
  fs::create_directories(outside_dir);
  media_put(outside_dir / "far.png", "x");
  media_put(project / "art/Hero.PNG", "png");
  media_put(project / "art/hero.bmp", "bmp");
  media_put(project / "art/.png", "dot");
  media_put(project / "sfx/theme.OGG", "ogg");
  media_put(project / "docs/.env.png", "x");
  media_put(project / "x/Auth.json/b.png", "x");
  media_put(project / "keys/server.PEM", "x");
  media_put(project / "real/inside.png", "x");
  // This link stays inside the project and is refused all the same: the rule is about links on the
  // path, not about where they lead.
  fs::create_symlink(project / "real", project / "linked");
  fs::create_symlink(outside_dir / "far.png", project / "art/far.png");
  media_put(project / "art/twice.png", "x");
  // Both names now share one file with a link count of 2, so the first name is refused as well,
  // although it was there before the second.
  fs::create_hard_link(project / "art/twice.png", project / "art/twice-again.png");
  fs::create_directories(project / "clips/clip.mp4");
  // An ordinary open of a FIFO for reading waits for a writer. None ever comes here, so the check
  // has to answer without such a wait.
  ASSERT_EQ(::mkfifo((project / "sfx/a.wav").c_str(), 0600), 0);
  // The caps are 25 MiB for images (25 * 1048576), 200 MiB for audio and 2 GiB for video. A file
  // of exactly the cap opens and one byte more is refused. The video cap is already one above the
  // largest signed 32-bit number, so sizes need a wider type.
  media_put_sized(project / "big/exact.png", 26214400);
  media_put_sized(project / "big/over.png", 26214401);
  media_put_sized(project / "big/exact.wav", 209715200);
  media_put_sized(project / "big/over.wav", 209715201);
  media_put_sized(project / "big/exact.mp4", 2147483648);
  media_put_sized(project / "big/over.webm", 2147483649);

  // The rows also fix the order of the checks. keys/server.PEM is no media file, yet it is
  // reported as denied-name, so credential names come before extensions. .ssh/a.png and
  // notes/readme were never created and still do not count as missing, so the name is judged
  // before the disk is asked. For a link, the sentence names the part of the path that is the
  // link: linked, not linked/inside.png.
  const std::vector<OpenCase> cases = {
      {"art/Hero.PNG", "", ""},
      {"sfx/theme.OGG", "", ""},
      {"art/hero.bmp", "extension", "art/hero.bmp is not a media file Quillbark can show."},
      {"art/.png", "extension", ""},
      {"notes/readme", "extension", ""},
      {"docs/.env.png", "denied-name", "docs/.env.png may hold a credential, so Quillbark does not open it."},
      {".ssh/a.png", "denied-name", ""},
      {"x/Auth.json/b.png", "denied-name", ""},
      {"keys/server.PEM", "denied-name", ""},
      {".git/a.png", "denied-name", ""},
      {"../x.png", "outside", "../x.png is not a plain path inside the project."},
      {"/etc/x.png", "outside", ""},
      {"linked/inside.png", "link", "linked is a link or a junction, so Quillbark does not open it."},
      {"art/far.png", "link", "art/far.png is a link or a junction, so Quillbark does not open it."},
      {"art/twice.png", "hard-link",
       "art/twice.png has more than one hard link, so Quillbark does not open it."},
      {"clips/clip.mp4", "not-a-file", "clips/clip.mp4 is not a file."},
      {"sfx/a.wav", "not-a-file", ""},
      {"art/gone.png", "missing", "art/gone.png does not exist."},
      {"nowhere/gone.png", "missing", ""},
      {"big/exact.png", "", ""},
      {"big/over.png", "too-large", "This file is too large to show here."},
      {"big/exact.wav", "", ""},
      {"big/over.wav", "too-large", ""},
      {"big/exact.mp4", "", ""},
      {"big/over.webm", "too-large", ""},
  };
  for (const auto& c : cases) {
    auto opened = open_media_file(project.path(), c.rel, kAllMediaKinds);
    if (c.reason.empty()) {
      ASSERT_TRUE(opened) << c.rel << ": " << wire_of(opened.error()).sentence;
      // The path given back is the resolved one, which matters where the temporary folder is
      // itself reached through a link.
      EXPECT_EQ(opened->file.final_path, fs::canonical(project / c.rel).string()) << c.rel;
      EXPECT_EQ(opened->file.size, fs::file_size(project / c.rel)) << c.rel;
      continue;
    }
    ASSERT_FALSE(opened) << c.rel << " opened";
    const auto w = wire_of(opened.error());
    EXPECT_EQ(w.reason, c.reason) << c.rel << ": " << w.sentence;
    if (!c.sentence.empty()) {
      EXPECT_EQ(w.sentence, c.sentence) << c.rel;
    }
  }
  auto over = open_media_file(project.path(), "big/over.png", kAllMediaKinds);
  ASSERT_FALSE(over);
  // The refusal carries the size that was found, not the cap.
  EXPECT_EQ(over.error().size, 26214401u);
  fs::remove_all(outside_dir);
}

TEST(MediaOpen, TheKindsACallerAllowsAndTheNamesAreFixed) {
  test::TempDir project;
  media_put(project / "sfx/hit.wav", "RIFF");
  // A kind the caller did not ask for is refused with the same reason as an unknown extension,
  // although the file itself is fine.
  auto image_only = open_media_file_of_kind(project.path(), "sfx/hit.wav", MediaKind::Image);
  ASSERT_FALSE(image_only);
  EXPECT_EQ(wire_of(image_only.error()).reason, "extension");
  auto opened = open_media_file_of_kind(project.path(), "sfx/hit.wav", MediaKind::Audio);
  ASSERT_TRUE(opened);
  EXPECT_EQ(media_kind_name(opened->kind), "audio");

  // Only the last extension counts, in any case: a.tar.gz is judged by gz. A name such as .webm is
  // all stem and has no extension, so it has no kind.
  const std::vector<std::pair<std::string, std::optional<MediaKind>>> kinds = {
      {"a.png", MediaKind::Image}, {"a.WEBP", MediaKind::Image}, {"a.jpeg", MediaKind::Image},
      {"a.m4a", MediaKind::Audio}, {"a.mp3", MediaKind::Audio},  {"a.webm", MediaKind::Video},
      {"a.tar.gz", std::nullopt},  {"noext", std::nullopt},      {".webm", std::nullopt},
      {"a.txt", std::nullopt},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(media_kind_of(name), kind) << name;

  // One bad part is enough, even a folder in the middle such as b.pem. The byte 0xff cannot occur
  // in UTF-8, and a name that holds it is refused. Dots are not this function's concern:
  // ./art/../x.png gives false here, and a path that climbs out is turned away as outside when it
  // is opened.
  const std::vector<std::pair<std::string, bool>> names = {
      {"a/.env.local/x.png", true}, {"site.key", true},       {"a/b.pem/c.png", true},
      {"oauth_creds.json", true},   {"GOOGLE_ACCOUNTS.JSON", true}, {"a/.credentials.json", true},
      {"a/\xff.png", true},         {"art/environment.png", false}, {"art/env.png", false},
      {"./art/../x.png", false},
  };
  for (const auto& [path, refused] : names) EXPECT_EQ(is_credential_path(path), refused) << path;
}

TEST(MediaOpen, AudioIsReadWholeUpToItsDrawCapAndPrefixedWithItsDigest) {
  test::TempDir project;
  media_put(project / "sfx/step.wav", std::string(1000, 'a') + "end");
  auto bytes = audio_bytes_with_digest(project.path(), "sfx/step.wav");
  ASSERT_TRUE(bytes);
  // 1003 bytes of audio follow the 32 raw bytes of the SHA-256, so the body starts at offset 32.
  ASSERT_EQ(bytes->size(), 1003u + 32u);
  const std::string body = bytes->substr(32);
  EXPECT_EQ(body, std::string(1000, 'a') + "end");
  std::string hex;
  // As an unsigned char a byte is formatted as a number from 0 to 255, always in two digits: 10
  // becomes 0a. That is the form sha256_hex is compared in.
  for (unsigned char c : bytes->substr(0, 32)) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, sha256_hex(body));

  // One file sits exactly on the drawing cap and one a byte above it, to show that the cap itself
  // is still allowed.
  media_put_sized(project / "sfx/exact.wav", kAudioReadCap);
  media_put_sized(project / "sfx/over.wav", kAudioReadCap + 1);
  media_put(project / "clips/take.mp4", "mp4");
  auto exact = read_audio_file(project.path(), "sfx/exact.wav");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kAudioReadCap);
  auto over = read_audio_file(project.path(), "sfx/over.wav");
  ASSERT_FALSE(over);
  EXPECT_EQ(wire_of(over.error()),
            (MediaRefusalWire{"too-large-to-draw", "This take is too large to draw its waveform."}));
  // Too large to draw, but still shown.
  EXPECT_TRUE(open_media_file(project.path(), "sfx/over.wav", kAllMediaKinds));
  // The clip is a media file that could be shown, but this reader takes audio alone.
  auto video = read_audio_file(project.path(), "clips/take.mp4");
  ASSERT_FALSE(video);
  EXPECT_EQ(wire_of(video.error()).reason, "extension");
}

}  // namespace
}  // namespace qb::workspace
