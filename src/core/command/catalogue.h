#pragma once
// The fixed list of the front end's command names, in registration order,
// with each command's handler kind, the area that binds it and the argument
// keys it reads. The list is data (catalogue.txt beside this file); the build
// generates the rows.

#include <span>
#include <string_view>

namespace qb::cmd {

enum class Kind {
  WithMessage,  // a task that keeps the whole invocation
  NoMessage,    // a task that keeps only the reply; takes no argument of any kind
  Sync,         // answered on the delivering thread before dispatch returns
};

// Argument keys as the catalogue writes them: "?" while the command is not
// built, "-" for none, else "key:type key?:type ..." in decoding order.
inline constexpr std::string_view kKeysUnknown = "?";
inline constexpr std::string_view kNoKeys = "-";

struct CatalogueEntry {
  std::string_view name;
  Kind kind;
  std::string_view area;  // the folder under src/commands/ that binds it
  std::string_view keys;
};

std::span<const CatalogueEntry> catalogue();

// A record that argument keys name as their type, with its members as the
// catalogue writes them: "member:type", "member?:type" when it may be left out.
struct CatalogueRecord {
  std::string_view name;
  std::string_view members;
};

std::span<const CatalogueRecord> catalogue_records();

}  // namespace qb::cmd
