#pragma once
// The marks the workspace sets in the GSD admission, so that chain checks,
// typed commands and kit changes see its work: an effect being applied, a
// flush, and the leases of send-backs and background tasks. Each mark is
// cleared when the object is dropped.

#include <memory>
#include <string_view>

#include "gsd/admission.h"

namespace qb::workspace {

inline gsd::EffectRunningMark mark_effect_running(
    const std::shared_ptr<gsd::GsdAdmission>& admission, std::string_view project_id) {
  return gsd::AdmissionMarks::effect_running(admission, project_id);
}

inline gsd::FlushRunningMark mark_flush_running(const std::shared_ptr<gsd::GsdAdmission>& admission,
                                                std::string_view project_id) {
  return gsd::AdmissionMarks::flush_running(admission, project_id);
}

// An effect handing work back to a chat leaves effects running and holds a
// foreground lease until the chat has it.
inline gsd::SendLease hand_back_to_chat(gsd::EffectRunningMark effect) {
  return gsd::AdmissionMarks::send_back(std::move(effect));
}

// A lease for work that runs on in the background of a chat.
inline gsd::SendLease hold_background_lease(const std::shared_ptr<gsd::GsdAdmission>& admission,
                                            std::string_view project_id) {
  return gsd::AdmissionMarks::workspace_lease(admission, project_id, true);
}

}  // namespace qb::workspace
