#pragma once
// The modal message box of start-up and of the one-shot options: a GTK
// message dialog (caption "Quillbark", information icon, kept above other
// windows) when a display can be opened, else the text on standard error. The
// text is always logged. Main thread only; returns once the box is dismissed.
//
// QUILLBARK_TEST_NO_DIALOG=1 is for tests only: it sends the text to standard
// error instead of opening a dialog that would wait for a click.

#include <string_view>

namespace qb::platform {

inline constexpr std::string_view kMessageBoxCaption = "Quillbark";
inline constexpr const char* kNoDialogTestVariable = "QUILLBARK_TEST_NO_DIALOG";

void startup_message_box(std::string_view text);

}  // namespace qb::platform
