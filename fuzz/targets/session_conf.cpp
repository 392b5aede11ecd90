// The session manager's configuration reader ("lorawan_conf"), fed JSON
// documents.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "lorawan/lorawan_session_manager.hpp"

using namespace velmarond;

// The sessions built may number at most the section's size plus one; any CatchableError from
// parsing or building ends the input without a check.
FUZZ_TARGET(session_conf) {
  try {
    Json section = Json::parse(fuzz::asText(data));
    LoraWanSessionManagerRef manager = newLoraWanSessionManager(&section);
    FUZZ_CHECK(manager != nullptr, "");
    FUZZ_CHECK(manager->sessions.size() <= section.size() + 1, "");
  } catch (const CatchableError&) {
  }
}
