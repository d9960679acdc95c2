#pragma once
// The fixed list of the front end's command names, in registration order,
// with each command's handler kind.

#include <span>
#include <string_view>

namespace qb::cmd {

enum class Kind {
  WithMessage,  // a task that keeps the whole invocation
  NoMessage,    // a task that keeps only the reply; takes no argument of any kind
  Sync,         // answered on the delivering thread before dispatch returns
};

struct CatalogueEntry {
  std::string_view name;
  Kind kind;
};

std::span<const CatalogueEntry> catalogue();

}  // namespace qb::cmd
