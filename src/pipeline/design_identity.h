#pragma once
// The design floor of a project tree (does src/index.css still carry the
// starter theme, is it the project's own, or does the tree belong to another
// stack) and the Designer's identity scaffold of a first design turn, which
// only a seeded or absent floor lets in. Unreadable files fail closed.
//
//   DesignFloor floor = read_design_floor(root);            // blocking
//   if (auto scaffold = identity_scaffold(inputs)) body += "\n" + scaffold->text;

#include <optional>
#include <string>
#include <string_view>

namespace qb::pipeline {

enum class DesignFloor { Seeded, Absent, Authored, Unreadable, UnwrittenForeignStack };
std::string_view to_string(DesignFloor floor);

DesignFloor read_design_floor(const std::string& root);

enum class Doctrine { Tailwind, PlainCss };
std::string_view to_string(Doctrine doctrine);

struct IdentityInputs {
  bool allow_identity_scaffold = false;
  bool designs = false;  // the role authors designs
  DesignFloor floor = DesignFloor::Absent;
  bool project_is_web = false;
  bool ui_spec_present = false;
  std::optional<std::string> first_user_message;
  std::string body;  // the prompt so far
  std::optional<std::string> plan;
};

struct IdentityScaffold {
  std::string text;
  Doctrine doctrine = Doctrine::Tailwind;
};

// None while the gate is closed.
std::optional<IdentityScaffold> identity_scaffold(const IdentityInputs& in);

// The text of a stored chat event: its "text", else its "content" (a text or
// the text blocks of a list), else the same inside its "message".
std::optional<std::string> stored_message_text(std::string_view event_json);

}  // namespace qb::pipeline
