#pragma once
// The front end's TypeScript types of agent events (frontend/src/events.gen.ts),
// written from the same member tables as the event writer and reader. A test
// keeps the checked-in file equal to this text.

#include <string>

namespace qb::events {

std::string agent_events_typescript();

}  // namespace qb::events
