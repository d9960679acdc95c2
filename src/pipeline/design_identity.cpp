/*
 * Decides whether a project tree still has an untouched design, and builds the prompt text that
 * asks for a first identity when it has. read_design_floor looks only at the tree and yields a
 * DesignFloor. The caller puts that value into IdentityInputs, and identity_scaffold turns it into
 * text or none. A floor that could not be determined comes out as a value that keeps the scaffold
 * shut. stored_message_text stands apart: it pulls the plain text out of a stored event's JSON.
 */
#include "pipeline/design_identity.h"

#include <sys/stat.h>

#include <array>
#include <boost/json.hpp>

#include "agents/input/prompt_images.h"
#include "log/log.h"
#include "pipeline/design_identity_texts.h"
#include "pipeline/role_turn_admission.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::mod";
constexpr std::size_t kManifestBytes = 1024 * 1024;

// One of these at the root is enough for a foreign stack once src/index.css is absent. The array
// size must match the list: a spare empty entry would make exists_here test the root itself, and
// every such tree would count as foreign.
constexpr std::array<std::string_view, 9> kForeignManifests = {
    "go.mod",   "Cargo.toml",   "pyproject.toml",   "requirements.txt", "pom.xml",
    "build.gradle", "build.gradle.kts", "Gemfile", "composer.json"};
// Compared with whole dependency names, so "vue" matches while "vue-router" alone does not.
constexpr std::array<std::string_view, 13> kFrameworks = {
    "next",  "vue",   "svelte", "@sveltejs/kit", "astro", "nuxt",         "gatsby",
    "@angular/core", "@remix-run/react", "@react-router/dev", "@builder.io/qwik", "solid-start",
    "@solidjs/start"};

// A link counts as there: nothing is read through it.
bool exists_here(const std::string& root, std::string_view relative) {
  struct stat st {};
  return ::lstat((root + "/" + std::string(relative)).c_str(), &st) == 0;
}

// The marker counts anywhere in the file. Without it, one line must both start with --color- and
// hold the seed value, as "  --color-muted: oklch(0.5 0.01 286);" does; the same numbers on
// another kind of line do not count.
bool seeded(std::string_view css) {
  if (css.find("--quillbark-design-floor: seeded") != std::string_view::npos) return true;
  while (!css.empty()) {
    const auto end = css.find('\n');
    std::string_view line = trim_white_space(css.substr(0, end));
    if (line.starts_with("--color-") && line.find("0.01 286") != std::string_view::npos)
      return true;
    // The last line has no newline. Going on would compute npos + 1, which is 0, and the loop
    // would read the same line for ever.
    if (end == std::string_view::npos) break;
    css.remove_prefix(end + 1);
  }
  return false;
}

// Shared exit for the four foreign cases: another stack's manifest, an unreadable package.json,
// one that is not JSON, and one with a framework or without Tailwind.
DesignFloor foreign(const std::string& root) {
  QB_INFO(kTarget,
          "design_floor: src/index.css absent but the tree carries another stack's manifest; "
          "gating the create-from-nothing path OUT (UnwrittenForeignStack)",
          {"identity_root", root});
  return DesignFloor::UnwrittenForeignStack;
}

// Blocks without a string "text" are skipped and the rest joined by newlines, so "a" and "b" give
// "a\nb". None means no text was found; an empty string is a found text and ends the caller's
// search.
std::optional<std::string> text_of_content(const boost::json::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  if (!content.is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& block : content.get_array()) {
    const auto* obj = block.if_object();
    const auto* text = obj ? obj->if_contains("text") : nullptr;
    if (!text || !text->is_string()) continue;
    if (any) joined += "\n";
    joined += text->get_string();
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace

std::string_view to_string(DesignFloor floor) {
  switch (floor) {
    case DesignFloor::Seeded:
      return "seeded";
    case DesignFloor::Absent:
      return "absent";
    case DesignFloor::Authored:
      return "authored";
    case DesignFloor::Unreadable:
      return "Unreadable";
    case DesignFloor::UnwrittenForeignStack:
      return "UnwrittenForeignStack";
  }
  // Reached only by a value outside the enumerators.
  return "absent";
}

std::string_view to_string(Doctrine doctrine) {
  return doctrine == Doctrine::PlainCss ? "plain_css" : "tailwind";
}

// The stylesheet is judged first, so a tree that has src/index.css is never called foreign,
// whatever manifests lie beside it.
DesignFloor read_design_floor(const std::string& root) {
  if (exists_here(root, "src/index.css")) {
    // Read without following a link: a linked or special file is unreadable here.
    PromptFileRead css = read_prompt_file(root, "src/index.css", 4 * 1024 * 1024);
    if (!css.text) {
      QB_WARN(kTarget,
              "design_floor: src/index.css exists but could not be read; failing CLOSED "
              "(Unreadable)",
              {"path", root + "/src/index.css"},
              {"error_kind", css.skipped.empty() ? std::string("not found") : css.skipped});
      return DesignFloor::Unreadable;
    }
    return seeded(*css.text) ? DesignFloor::Seeded : DesignFloor::Authored;
  }
  for (auto manifest : kForeignManifests)
    if (exists_here(root, manifest)) return foreign(root);
  if (!exists_here(root, "package.json")) return DesignFloor::Absent;
  PromptFileRead manifest = read_prompt_file(root, "package.json", kManifestBytes);
  if (!manifest.text) {
    QB_WARN(kTarget, "design_floor: package.json exists but could not be read; failing CLOSED "
                     "(foreign stack)",
            {"path", root + "/package.json"},
            {"error_kind", manifest.skipped.empty() ? std::string("not found") : manifest.skipped});
    return foreign(root);
  }
  auto parsed = json::parse(*manifest.text);
  if (!parsed) {
    QB_WARN(kTarget, "design_floor: package.json is not valid JSON; failing CLOSED (foreign stack)",
            {"path", root + "/package.json"});
    return foreign(root);
  }
  // A root that is not an object, or one without dependency groups, leaves both flags false and so
  // ends as foreign.
  bool framework = false, tailwind = false;
  if (const auto* obj = parsed->if_object())
    for (std::string_view group : {"dependencies", "devDependencies"})
      if (const auto* deps = obj->if_contains(group); deps && deps->is_object())
        for (const auto& [name, _] : deps->get_object()) {
          for (auto known : kFrameworks) framework = framework || name == known;
          tailwind = tailwind || name == "tailwindcss" || name == "@tailwindcss/vite";
        }
  // A framework outweighs Tailwind: "next" with "tailwindcss" is foreign, "tailwindcss" alone is
  // Absent.
  if (framework || !tailwind) return foreign(root);
  return DesignFloor::Absent;
}

std::optional<IdentityScaffold> identity_scaffold(const IdentityInputs& in) {
  // A seeded floor is enough by itself; an absent one also needs a web project, since an empty
  // tree says nothing about its stack.
  const bool floor_open = in.floor == DesignFloor::Seeded ||
                          (in.floor == DesignFloor::Absent && in.project_is_web);
  if (!in.allow_identity_scaffold || !in.designs || in.ui_spec_present || !floor_open)
    return std::nullopt;
  // One request for no build step, in the first message, the prompt or the plan, is enough to
  // choose plain CSS.
  const bool no_build = agents::asks_for_no_build(in.first_user_message) ||
                        agents::asks_for_no_build(in.body) || agents::asks_for_no_build(in.plan);
  IdentityScaffold out;
  out.doctrine = no_build ? Doctrine::PlainCss : Doctrine::Tailwind;
  out.text = std::string(no_build ? kPlainCssIdentityScaffold : kTailwindIdentityScaffold);
  out.text += "\n";
  out.text += kIdentityExemplars;
  out.text += "\n";
  out.text += kIdentityRecordSection;
  // Must follow the record section directly, because its headings continue that section's list.
  if (no_build) out.text += kPlainCssRecordAddition;
  return out;
}

std::optional<std::string> stored_message_text(std::string_view event_json) {
  auto parsed = json::parse(event_json);
  if (!parsed) return std::nullopt;
  const boost::json::value* at = &*parsed;
  // Looks at the event and then at its "message", no deeper. For
  // {"message":{"content":[{"text":"hi"}]}} the first round finds nothing and steps down, and the
  // second returns "hi". A missing "message" makes the pointer null and ends the loop.
  for (int depth = 0; depth < 2 && at && at->is_object(); ++depth) {
    const auto& obj = at->get_object();
    if (const auto* text = obj.if_contains("text"); text && text->is_string())
      return std::string(text->get_string());
    if (const auto* content = obj.if_contains("content"))
      if (auto text = text_of_content(*content)) return text;
    at = obj.if_contains("message");
  }
  return std::nullopt;
}

}  // namespace qb::pipeline
