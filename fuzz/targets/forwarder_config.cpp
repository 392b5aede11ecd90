// The checks of a forwarder configuration (those that do not depend on the
// host) and the web service's listening address, fed whole configuration
// documents.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "web/web_service.hpp"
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
  // The checks that ask this host (binding, name look-up) are left out:
  // they do not read the document's bytes any further.
  try {
    (void)configProblem(doc);
  } catch (const CatchableError&) {
  }
  try {
    (void)readWebListen(doc);
  } catch (const CatchableError&) {
  }
}
