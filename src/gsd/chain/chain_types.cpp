/*
 * Turns a StageOrigin into its JSON word, with "chain" for a value outside the enumerators.
 */
#include "gsd/chain/chain_types.h"

namespace qb::gsd {

std::string_view stage_origin_word(StageOrigin origin) {
  switch (origin) {
    case StageOrigin::Chain:
      return "chain";
    case StageOrigin::Typed:
      return "typed";
    case StageOrigin::Start:
      return "start";
  }
  return "chain";
}

}  // namespace qb::gsd
