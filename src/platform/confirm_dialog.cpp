/*
 * Turns the test variable into a dialog that gives one fixed answer whatever it is asked, or into
 * null when the variable is unset or empty.
 */
#include "platform/confirm_dialog.h"
#include "util/env/env.h"

#include <cstdlib>
#include <string_view>

namespace qb::platform {

namespace {

class ScriptedConfirmDialog final : public ConfirmDialog {
 public:
  explicit ScriptedConfirmDialog(Answer answer) : answer_(answer) {}
  Answer ask(const Request&) override { return answer_; }

 private:
  Answer answer_;
};

}  // namespace

std::shared_ptr<ConfirmDialog> scripted_confirm_dialog_from_env() {
  const auto value = env::get(kConfirmAnswerTestVariable);
  if (!value || value->empty()) return nullptr;
  const std::string_view answer = *value;
  if (answer == "confirm")
    return std::make_shared<ScriptedConfirmDialog>(ConfirmDialog::Answer::Confirm);
  if (answer == "cancel")
    return std::make_shared<ScriptedConfirmDialog>(ConfirmDialog::Answer::Cancel);
  // Any other non-empty text lands here as well as "close", so "Confirm" with a capital also
  // answers Closed.
  return std::make_shared<ScriptedConfirmDialog>(ConfirmDialog::Answer::Closed);
}

}  // namespace qb::platform
