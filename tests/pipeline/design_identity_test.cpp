/*
 * Checks how a project's files are classed into a design floor, and how that floor then helps
 * decide whether a turn gets the identity authoring text. The floor tests build small projects on
 * disk, while the scaffold tests set the floor directly in the inputs and so need no files. The
 * last test covers pulling plain text out of several JSON event shapes.
 */
#include "pipeline/design_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::pipeline {
namespace {

namespace fs = std::filesystem;

// A stylesheet is judged by its content: the marker or the 0.01 286 colour gives Seeded, while
// 0.03 40 gives Authored. Without one, the stack decides: React with Tailwind is still Absent, but
// Next is foreign even with Tailwind listed, and so is a package.json that does not parse.
TEST(DesignFloorRead, TheStarterThemeAnotherStackOrAnUnreadableFileDecideTheFloor) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::string link;                                        // src/index.css made a link
    DesignFloor floor;
  } cases[] = {
      {"marker", {{"src/index.css", "@import 'x';\n:root { --quillbark-design-floor: seeded; }"}}, "",
       DesignFloor::Seeded},
      {"seed ramp", {{"src/index.css", "@theme {\n  --color-bg: oklch(0.98 0.01 286);\n}"}}, "",
       DesignFloor::Seeded},
      {"authored", {{"src/index.css", "@theme {\n  --color-bg: oklch(0.98 0.03 40);\n}"}}, "",
       DesignFloor::Authored},
      {"linked css", {}, "src/index.css", DesignFloor::Unreadable},
      {"nothing", {}, "", DesignFloor::Absent},
      {"go", {{"go.mod", "module x"}}, "", DesignFloor::UnwrittenForeignStack},
      {"react tailwind",
       {{"package.json", R"({"dependencies":{"react":"19"},"devDependencies":{"tailwindcss":"4"}})"}},
       "", DesignFloor::Absent},
      {"next", {{"package.json", R"({"dependencies":{"next":"15","tailwindcss":"4"}})"}}, "",
       DesignFloor::UnwrittenForeignStack},
      {"no tailwind", {{"package.json", R"({"dependencies":{"react":"19"}})"}}, "",
       DesignFloor::UnwrittenForeignStack},
      {"bad json", {{"package.json", "{"}}, "", DesignFloor::UnwrittenForeignStack},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one project's files from deciding the next one's floor.
    test::TempDir dir;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((dir / path).parent_path());
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the floor is read.
      std::ofstream(dir / path) << text;
    }
    if (!c.link.empty()) {
      // The link's target holds the seeded marker, yet the case expects Unreadable, which shows
      // that the marker behind a link does not count.
      std::ofstream(dir / "elsewhere.css") << "--quillbark-design-floor: seeded";
      fs::create_directories((dir / c.link).parent_path());
      fs::create_symlink(dir / "elsewhere.css", dir / c.link);
    }
    EXPECT_EQ(read_design_floor(dir.path().string()), c.floor) << c.name;
  }
}

TEST(IdentityScaffold, OnlyASeededOrWebAbsentFloorLetsTheDoctrineInAndNoBuildTextsPickPlainCss) {
  // With these inputs the scaffold is given, so each refusal below comes from the one field its
  // lambda changes.
  const IdentityInputs open{.allow_identity_scaffold = true,
                            .designs = true,
                            .floor = DesignFloor::Seeded,
                            .project_is_web = false,
                            .ui_spec_present = false,
                            .first_user_message = std::nullopt,
                            .body = "Design the title screen.",
                            .plan = std::nullopt};
  // Works on a copy, so changes do not add up from one check to the next.
  auto with = [&](auto change) {
    IdentityInputs in = open;
    change(in);
    return identity_scaffold(in);
  };
  EXPECT_FALSE(with([](IdentityInputs& in) { in.allow_identity_scaffold = false; }));
  EXPECT_FALSE(with([](IdentityInputs& in) { in.designs = false; }));
  EXPECT_FALSE(with([](IdentityInputs& in) { in.ui_spec_present = true; }));
  EXPECT_FALSE(with([](IdentityInputs& in) { in.floor = DesignFloor::Authored; }));
  EXPECT_FALSE(with([](IdentityInputs& in) { in.floor = DesignFloor::Absent; }));
  EXPECT_FALSE(with([](IdentityInputs& in) { in.floor = DesignFloor::UnwrittenForeignStack; }));
  // Absent alone was refused above; the same floor passes once the project is known to be web.
  auto web = with([](IdentityInputs& in) {
    in.floor = DesignFloor::Absent;
    in.project_is_web = true;
  });
  ASSERT_TRUE(web);
  EXPECT_EQ(web->doctrine, Doctrine::Tailwind);
  EXPECT_TRUE(web->text.starts_with("# DESIGN IDENTITY AUTHORING (first Designer turn)\n"));
  EXPECT_NE(web->text.find("\n## Exemplars (structure and quality bar only)\n"), std::string::npos);
  EXPECT_NE(web->text.find("\n## Record the identity in .quillbark/ui-spec.md\n"), std::string::npos);
  EXPECT_EQ(web->text.find("STACK CONSTRAINT"), std::string::npos);

  // The first message, the plan and the body are each tried alone, and any one of them is enough
  // to switch from Tailwind to plain CSS.
  auto plain = with([](IdentityInputs& in) {
    in.first_user_message = "A tiny game in vanilla JS, without a build step please.";
  });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->doctrine, Doctrine::PlainCss);
  EXPECT_NE(plain->text.find("STACK CONSTRAINT: this project has no build step"), std::string::npos);
  EXPECT_NE(plain->text.find("\n## Stack\nPlain HTML, CSS and JS."), std::string::npos);
  EXPECT_EQ(with([](IdentityInputs& in) { in.plan = "Stack: no-npm, plain files."; })->doctrine,
            Doctrine::PlainCss);
  // Naming React does not outweigh the refusal of Tailwind, and the capital NO still matches.
  EXPECT_EQ(with([](IdentityInputs& in) { in.body = "Use React, NO Tailwind."; })->doctrine,
            Doctrine::PlainCss);
}

// Text may sit at the top level, in a content list or inside a nested message. List parts are
// joined by a newline: the image is skipped, and a part with text but no type still counts. Input
// that is not JSON gives no value rather than an empty string.
TEST(IdentityScaffold, AStoredMessagesTextIsFoundInItsEvent) {
  EXPECT_EQ(stored_message_text(R"({"type":"user","text":"hi"})"), "hi");
  EXPECT_EQ(stored_message_text(R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]})"),
            "a\nb");
  EXPECT_EQ(stored_message_text(R"({"message":{"content":"inner"}})"), "inner");
  EXPECT_EQ(stored_message_text("not json"), std::nullopt);
}

}  // namespace
}  // namespace qb::pipeline
