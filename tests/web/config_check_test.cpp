#include <gtest/gtest.h>

#include <string>

#include "utils/json_merge.hpp"
#include "web/config_check.hpp"

namespace velmarond {
namespace {

// A configuration the gateway runs with, as the sample's radio and forwards.
const char* const kBase = R"({
  "SX1301_conf": {
    "radio_0": {"enable": true, "type": "SX1257", "freq": 923600000, "tx_enable": true, "tx_notch_freq": 129000},
    "radio_1": {"enable": true, "type": "SX1257", "freq": 924400000}},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []},
  "gateway_conf": {"gateway_ID": "AA555A0000000000", "server_address": "127.0.0.1",
                   "serv_port_up": 1700, "serv_port_down": 1700, "http_url": ""}})";

std::string problemWith(const std::string& patch) { return configProblem(merge(Json::parse(kBase), Json::parse(patch))); }

TEST(ConfigProblem, TheBaseIsSound) { EXPECT_EQ(configProblem(Json::parse(kBase)), ""); }

TEST(ConfigProblem, UdpPortRangeGivesAtMostSixteenForwards) {
  struct Case {
    const char* patch;
    const char* problem;
  } cases[] = {
      {R"({"gateway_conf":{"serv_port_down":1700,"serv_port_up":1715}})", ""},
      {R"({"gateway_conf":{"serv_port_down":1700,"serv_port_up":1716}})",
       "gateway_conf.serv_port_up must be at most serv_port_down + 15: one forward per port, 16 at most"},
      {R"({"gateway_conf":{"serv_port_down":1,"serv_port_up":65535}})",
       "gateway_conf.serv_port_up must be at most serv_port_down + 15: one forward per port, 16 at most"},
      {R"({"gateway_conf":{"serv_port_down":65520,"serv_port_up":65535}})", ""},
      // Without a UDP server the ports make no forward.
      {R"({"gateway_conf":{"server_address":"","serv_port_down":1,"serv_port_up":65535}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(problemWith(c.patch), c.problem) << c.patch;
}

TEST(ConfigProblem, AFrontEndsCentreMustBeWhatItsTypeCanTune) {
  struct Case {
    const char* patch;
    const char* problem;
  } cases[] = {
      {R"({"SX1301_conf":{"radio_0":{"freq":5}}})",
       "SX1301_conf.radio_0.freq must be between 779000000 and 1020000000 (Hz) for an SX1257"},
      {R"({"SX1301_conf":{"radio_0":{"freq":778999999}}})",
       "SX1301_conf.radio_0.freq must be between 779000000 and 1020000000 (Hz) for an SX1257"},
      // The CN_779_787 band's gateways tune an SX1257 below its 862 MHz.
      {R"({"SX1301_conf":{"radio_0":{"freq":779000000}},"lorawan_conf":{"region":"CN_779_787"}})", ""},
      {R"({"SX1301_conf":{"radio_0":{"freq":779500000},"radio_1":{"freq":786500000}}})", ""},
      {R"({"SX1301_conf":{"radio_1":{"freq":1020000000}}})", ""},
      {R"({"SX1301_conf":{"radio_1":{"freq":1020000001}}})",
       "SX1301_conf.radio_1.freq must be between 779000000 and 1020000000 (Hz) for an SX1257"},
      {R"({"SX1301_conf":{"radio_1":{"type":"SX1255"}}})",
       "SX1301_conf.radio_1.freq must be between 400000000 and 510000000 (Hz) for an SX1255"},
      {R"({"SX1301_conf":{"radio_1":{"type":"SX1255","freq":400000000}}})", ""},
      {R"({"SX1301_conf":{"radio_1":{"type":"SX1255","freq":510000000}}})", ""},
      {R"({"SX1301_conf":{"radio_1":{"type":"SX1255","freq":510000001}}})",
       "SX1301_conf.radio_1.freq must be between 400000000 and 510000000 (Hz) for an SX1255"},
      // A front end that is off is not tuned.
      {R"({"SX1301_conf":{"radio_1":{"enable":false,"freq":5}}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(problemWith(c.patch), c.problem) << c.patch;
}

TEST(ConfigProblem, ChannelsTakeOnlyWhatTheConcentratorCanReceive) {
  const std::string multiSfIf = "SX1301_conf.chan_multiSF_0.if must be an integer from -400000 to 400000";
  const std::string loraBandwidth = "SX1301_conf.chan_Lora_std.bandwidth must be 125000, 250000 or 500000 (Hz)";
  const std::string loraSf = "SX1301_conf.chan_Lora_std.spread_factor must be an integer from 7 to 12";
  const std::string fskBandwidth = "SX1301_conf.chan_FSK.bandwidth must be an integer from 1 to 500000";
  const std::string fskDatarate = "SX1301_conf.chan_FSK.datarate must be an integer from 500 to 250000";
  struct Case {
    const char* channel;
    const char* value;
    std::string problem;
  } cases[] = {
      // The sample's channels.
      {"chan_multiSF_0", R"({"enable":true,"radio":0,"if":-400000})", ""},
      {"chan_multiSF_0", R"({"enable":true,"radio":1,"if":400000})", ""},
      {"chan_multiSF_0", R"({"enable":true,"radio":0,"if":400001})", multiSfIf},
      {"chan_multiSF_0", R"({"enable":true,"radio":0,"if":-400001})", multiSfIf},
      {"chan_multiSF_0", R"({"enable":true,"radio":0,"if":900000000})", multiSfIf},
      {"chan_multiSF_0", R"({"enable":false,"if":900000000})", ""},
      {"chan_Lora_std", R"({"enable":true,"radio":0,"if":300000,"bandwidth":250000,"spread_factor":7})", ""},
      {"chan_Lora_std", R"({"enable":true,"radio":0,"if":375000,"bandwidth":250000,"spread_factor":7})", ""},
      {"chan_Lora_std", R"({"enable":true,"radio":0,"if":375001,"bandwidth":250000,"spread_factor":7})",
       "SX1301_conf.chan_Lora_std.if must be an integer from -375000 to 375000"},
      {"chan_Lora_std", R"({"enable":true,"radio":0,"if":-300000,"bandwidth":500000,"spread_factor":12})", ""},
      {"chan_Lora_std", R"({"enable":true,"radio":0,"if":-300001,"bandwidth":500000,"spread_factor":12})",
       "SX1301_conf.chan_Lora_std.if must be an integer from -300000 to 300000"},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":-1,"spread_factor":7})", loraBandwidth},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":200000,"spread_factor":7})", loraBandwidth},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":"125000","spread_factor":7})", loraBandwidth},
      {"chan_Lora_std", R"({"enable":true,"spread_factor":7})", loraBandwidth},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":125000,"spread_factor":-1})", loraSf},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":125000,"spread_factor":99})", loraSf},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":125000,"spread_factor":6})", loraSf},
      {"chan_Lora_std", R"({"enable":true,"bandwidth":125000})", loraSf},
      {"chan_Lora_std", R"({"enable":false,"bandwidth":-1,"spread_factor":99})", ""},
      {"chan_FSK", R"({"enable":true,"radio":1,"if":300000,"bandwidth":125000,"datarate":50000})", ""},
      {"chan_FSK", R"({"enable":true,"radio":1,"if":400000,"bandwidth":125000,"datarate":50000})", ""},
      // A width between two filters takes the wider one, 250 kHz here.
      {"chan_FSK", R"({"enable":true,"radio":1,"if":400000,"bandwidth":125001,"datarate":50000})",
       "SX1301_conf.chan_FSK.if must be an integer from -375000 to 375000"},
      {"chan_FSK", R"({"enable":true,"radio":1,"if":-458600,"datarate":500})", ""},
      {"chan_FSK", R"({"enable":true,"radio":1,"if":-458601,"datarate":500})",
       "SX1301_conf.chan_FSK.if must be an integer from -458600 to 458600"},
      {"chan_FSK", R"({"enable":true,"bandwidth":-1,"datarate":50000})", fskBandwidth},
      {"chan_FSK", R"({"enable":true,"bandwidth":0,"datarate":50000})", fskBandwidth},
      {"chan_FSK", R"({"enable":true,"bandwidth":500001,"datarate":50000})", fskBandwidth},
      {"chan_FSK", R"({"enable":true,"bandwidth":500000,"datarate":250000})", ""},
      {"chan_FSK", R"({"enable":true,"bandwidth":125000,"datarate":250001})", fskDatarate},
      {"chan_FSK", R"({"enable":true,"bandwidth":125000,"datarate":499})", fskDatarate},
      {"chan_FSK", R"({"enable":true,"bandwidth":125000})", fskDatarate},
  };
  for (const auto& c : cases) {
    const std::string patch = std::string(R"({"SX1301_conf":{")") + c.channel + R"(":)" + c.value + "}}";
    EXPECT_EQ(problemWith(patch), c.problem) << patch;
  }
}

TEST(ConfigProblem, TheUploadUrlIsAnHttpOrHttpsUrlWithAHost) {
  const std::string refused =
      R"(gateway_conf.http_url must be an http:// or https:// URL with a host, such as "https://example.net/up")";
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"", true},  // no HTTP forward
      {"http://example.net/up", true},
      {"HTTPS://Example.NET:8443/up?key=1#top", true},
      {"http://127.0.0.1:1", true},
      {"http://[::1]:8080/up", true},
      {"http://user:secret@example.net/", true},
      {"https://gw", true},
      {"http://a b", false},
      {"http://example.net/a b", false},
      {"ftp://example.net/", false},
      {"example.net/up", false},
      {"http://", false},
      {"http:///up", false},
      {"http://:80/", false},
      {"http://example.net:0/", false},
      {"http://example.net:65536/", false},
      {"http://example.net:/", true},  // an empty port is the default one
      {"http://example.net:8x/", false},
      {"http://[::1/", false},
      {"http://[example.net]/", false},
      {"http://[::1]x/", false},
      {"http://exa_mple..net/", false},
      {"http://example.net/\x7f", false},
      {"http://ex\xc3\xa4mple.net/", false},
  };
  for (const auto& c : cases) {
    Json patch = Json::object({{"gateway_conf", Json::object({{"http_url", c.url}})}});
    EXPECT_EQ(problemWith(patch.toCompact()), c.accepted ? "" : refused) << c.url;
  }
}

}  // namespace
}  // namespace velmarond
