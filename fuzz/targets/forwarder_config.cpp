// The checks of a forwarder configuration patch and the web service's
// listening address, fed whole configuration documents.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "threads/web_thread.hpp"
#include "web/api.hpp"
#include "web/config_check.hpp"

using namespace velmarond;

FUZZ_TARGET(forwarder_config) {
  Json doc;
  try {
    doc = Json::parse(fuzz::asText(data));
  } catch (const JsonParsingError&) {
    return;
  }
  if (!doc.isObject()) return;  // the file and a patch are objects by then
  try {
    checkForwarderConfig(doc, doc);
  } catch (const CatchableError&) {
  }
  try {
    (void)readWebListen(doc);
  } catch (const CatchableError&) {
  }
}
