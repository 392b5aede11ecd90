// The radio configuration reader ("SX1301_conf"), fed JSON documents.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "sx1301/sx1301_conf.hpp"

using namespace velmarond;

FUZZ_TARGET(radio_conf) {
  try {
    Json section = Json::parse(fuzz::asText(data));
    (void)parseSx1301Conf(&section);
  } catch (const CatchableError&) {
  }
}
