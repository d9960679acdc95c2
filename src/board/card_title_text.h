#pragma once
// How card titles are compared: the quote characters a person or a model adds
// or drops are ignored, runs of white space count as one space, and trailing
// "." and ":" do not matter. The plan readers, the board rebuild and the
// request matcher of card injection share these rules.

#include <string>
#include <string_view>
#include <vector>

namespace qb::plan_text {

// Drops ASCII double quotes, apostrophes and backticks and the typographic
// quotes U+2018, U+2019, U+201C and U+201D; joins the white-space separated
// words with single spaces; removes trailing "." and ":" and then trailing
// white space. Letter case is kept.
std::string clean_card_title(std::string_view title);

// clean_card_title, then full Unicode lower-casing.
std::string normalize_card_title(std::string_view title);

// Full Unicode lower-casing alone.
std::string unicode_lower(std::string_view text);

// The words of normalize_card_title(text): the runs of letters and digits,
// in order. Two separators in a row make no empty word.
std::vector<std::string> match_words(std::string_view text);

}  // namespace qb::plan_text
