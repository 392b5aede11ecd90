// What the gateway may put on air: the configured region's band, what the
// transmitting front end can reach and the gain table's top. A downlink
// outside them is refused before anything is queued, with a reason an
// operator can read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"
#include "json/json.hpp"
#include "lorawan/lorawan_session.hpp"
#include "sx1301/sx1301_conf.hpp"

namespace velmarond {

// A downlink the gateway must not send; the message is one sentence.
class DownlinkRefusedError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct TxLimits {
  Region region = Region::AS_923_925;
  // Radio 0 sends every downlink (the transmit record's RF chain): its type
  // and whether it is enabled to transmit.
  std::string frontEndType;
  bool frontEndTransmits = false;
  // The highest "rf_power" of the gain table; none when the table is empty.
  std::optional<int64_t> topPowerDbm;
};

// The limits of the document's "SX1301_conf" for region; members are read
// leniently (the document was checked before it was saved).
TxLimits txLimitsOf(const Json& document, Region region);

// Why a downlink at freqHz with powerDbm must not be sent, as one sentence
// ("Frequency 868100000 Hz is outside the AS_923_925 band (915000000-928000000
// Hz)"); empty when it may.
std::string downlinkRefusal(const TxLimits& limits, int64_t freqHz, int64_t powerDbm);

}  // namespace velmarond
