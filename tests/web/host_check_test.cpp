/*
 * Tests the web service's request guards. ServiceHosts decides which Host values name this
 * gateway: IP addresses, localhost, the machine's current name with or without .local, and the
 * web_hosts names. isOwnOrigin and the isOwnPage method decide which Origin values count as this
 * service's pages. checkHost and checkOrigin throw HttpExceptions carrying a status and an API
 * code, and refused hosts are logged once per name per window, up to a bound. isHostName,
 * readWebHosts and configProblem cover reading and validating the web_hosts setting.
 */
#include "web/host_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tanvexo/http_error.hpp"
#include "web/config_check.hpp"

namespace velmarond {
namespace {

using ::testing::HasSubstr;

// The machine is "gateway-7"; "web_hosts" allows gw1.example.net, written
// as an operator might.
ServiceHosts hosts({"Gw1.Example.NET."}, [] { return std::string("gateway-7"); });

TEST(ServiceHosts, NamesAddressesLocalhostTheMachineAndAllowedNames) {
  struct Case {
    const char* host;
    bool named;
  } cases[] = {
      {"127.0.0.1", true},
      {"192.168.1.20:9992", true},
      {"[::1]", true},
      {"[::1]:9992", true},
      {"[FE80::1%25eth0]:9992", true},
      {"[::ffff:10.0.0.1]", true},
      {"localhost", true},
      {"LOCALHOST:80", true},
      {"localhost.:9992", true},
      {"gateway-7", true},
      {"Gateway-7.local:9992", true},
      {"gateway-7.local.", true},
      {"gw1.example.net", true},
      {"GW1.example.net.:443", true},
      {"gw1.example.net:", true},
      // Names DNS could answer with this gateway's address.
      {"evil.example", false},
      {"evil.example:9992", false},
      {"gateway-7.evil.example", false},
      {"localhost.evil.example", false},
      {"sub.localhost", false},
      {"gw1.example.net.evil", false},
      {"example.net", false},
      {"127.0.0.1.nip.io", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      // Not a host and port.
      {"", false},
      {":9992", false},
      {".", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]9992", false},
      {"[evil.example]", false},
      {"127.0.0.1:99999x", false},
      {"127.0.0.1:123456", false},
      {"localhost:80:80", false},
  };
  // Letters are compared without case and one trailing dot is dropped. An empty port after the
  // colon passes, but a port must be digits in range, and longer names built on an allowed one do
  // not match. Only dotted IPv4 and bracketed IPv6, zone included, count as addresses.
  for (const Case& c : cases) EXPECT_EQ(hosts.names(c.host), c.named) << c.host;
}

TEST(ServiceHosts, TheMachinesNameIsTakenAsItIsNow) {
  std::string machine = "gateway-7";
  // The name function is called on every check rather than kept from construction, so a rename
  // takes effect at once, with its capitals and trailing dot ignored.
  ServiceHosts renamed({}, [&] { return machine; });
  EXPECT_TRUE(renamed.names("gateway-7"));
  machine = "Field-Box.";
  EXPECT_FALSE(renamed.names("gateway-7"));
  EXPECT_TRUE(renamed.names("field-box.local:9992"));
  machine = "";
  // An empty machine name must not make local or .local match, while localhost stays accepted.
  EXPECT_FALSE(renamed.names("local"));
  EXPECT_FALSE(renamed.names(".local"));
  EXPECT_TRUE(renamed.names("localhost"));
}

// own is the expected answer for that origin and Host pair.
struct OriginCase {
  const char* origin;
  const char* host;
  bool own;
};

TEST(IsOwnOrigin, SchemeAndTheHostTheClientAskedFor) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:9992", "127.0.0.1:9992", true},
      {"https://gw.local", "gw.local", true},
      {"HTTP://GW.Local:80", "gw.local:80", true},
      {"http://[::1]:9992", "[::1]:9992", true},
      {"http://evil.example", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9993", "127.0.0.1:9992", false},
      {"http://127.0.0.1", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9992.evil.example", "127.0.0.1:9992", false},
      {"http://user@127.0.0.1:9992", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9992/ui", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9992?x", "127.0.0.1:9992", false},
      {"ftp://127.0.0.1:9992", "127.0.0.1:9992", false},
      {"null", "127.0.0.1:9992", false},
      {"127.0.0.1:9992", "127.0.0.1:9992", false},
      {"", "", false},
      {"http://", "", false},
  };
  // A query after the port is refused just as a path is, since an Origin is only scheme, host and
  // port.
  for (const auto& c : cases) EXPECT_EQ(isOwnOrigin(c.origin, c.host), c.own) << c.origin << " / " << c.host;
}

TEST(ServiceHosts, PagesUnderAnAllowedNameAreOwnOnAnyPort) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:9992", "127.0.0.1:9992", true},
      // Behind a proxy that gives the backend's address as Host.
      {"https://gw1.example.net", "127.0.0.1:9992", true},
      {"http://GW1.example.net.:8443", "127.0.0.1:9992", true},
      // The machine's own name and localhost are own only as the Host.
      {"http://gateway-7", "127.0.0.1:9992", false},
      {"http://localhost:9992", "127.0.0.1:9992", false},
      {"http://gw1.example.net.evil", "127.0.0.1:9992", false},
      {"ws://gw1.example.net", "127.0.0.1:9992", false},
      {"https://gw1.example.net/", "127.0.0.1:9992", false},
      {"null", "gw1.example.net", false},
  };
  // Besides the Host match, isOwnPage accepts an http or https origin whose host is a web_hosts
  // name on any port; the machine name and localhost do not widen it that way.
  for (const auto& c : cases) EXPECT_EQ(hosts.isOwnPage(c.origin, c.host), c.own) << c.origin << " / " << c.host;
}

// Builds a POST with the headers added in order, so a repeated name gives repeated headers; minor
// 0 makes it HTTP/1.0, where Host may be absent.
HttpRequest requestWith(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/rpc/v1",
                        int minor = 1) {
  HttpRequest r;
  r.method = "POST";
  r.versionMinor = minor;
  r.url = parseRequestTarget(target);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// The status and API error code that a check raised; {0, 0} when it passed.
template <class Check>
std::pair<int, int> outcome(Check check) {
  try {
    check();
  } catch (const HttpException& e) {
    // The API code is an enum, cast so that outcomes compare with plain numbers.
    return {e.httpCode, static_cast<int>(e.code)};
  }
  return {0, 0};
}

TEST(HostCheck, TheHostAndAnAbsoluteTargetMustNameThisService) {
  // quiet has no web_hosts; its refusal log lines go to stdout, which the test captures and throws
  // away.
  ServiceHosts quiet({}, [] { return std::string("gateway-7"); });
  struct Case {
    const char* what;
    HttpRequest request;
    std::pair<int, int> result;
  } cases[] = {
      {"an address", requestWith({{"host", "10.0.0.5:9992"}}), {0, 0}},
      {"a foreign name", requestWith({{"host", "evil.example"}}), {421, 28000}},
      {"two names in one header", requestWith({{"host", "localhost"}, {"host", "evil.example"}}), {421, 28000}},
      {"HTTP/1.0 without Host", requestWith({}, "/rpc/v1", 0), {0, 0}},
      {"an absolute target of ours", requestWith({{"host", "localhost"}}, "http://localhost:9992/rpc/v1"), {0, 0}},
      {"an absolute target elsewhere", requestWith({{"host", "localhost"}}, "http://evil.example/rpc/v1"),
       {421, 28000}},
      {"HTTP/1.0 to an absolute target elsewhere", requestWith({}, "http://evil.example/ui", 0), {421, 28000}},
  };
  ::testing::internal::CaptureStdout();
  // 421 with code 28000 refuses a Host that does not name the service. Two Host headers are
  // refused even if one would pass, and an absolute target is checked against the names even under
  // HTTP/1.0 without a Host.
  for (Case& c : cases) EXPECT_EQ(outcome([&] { checkHost(quiet, c.request); }), c.result) << c.what;
  ::testing::internal::GetCapturedStdout();
}

TEST(HostCheck, AnyOriginButThisServicesIsRefused) {
  struct Case {
    const char* what;
    HttpRequest request;
    std::pair<int, int> result;
  } cases[] = {
      {"no Origin", requestWith({{"host", "127.0.0.1:9992"}}), {0, 0}},
      {"the page's own", requestWith({{"host", "127.0.0.1:9992"}, {"origin", "http://127.0.0.1:9992"}}), {0, 0}},
      {"an allowed name", requestWith({{"host", "127.0.0.1:9992"}, {"origin", "https://gw1.example.net"}}), {0, 0}},
      {"a foreign page", requestWith({{"host", "127.0.0.1:9992"}, {"origin", "http://evil.example"}}), {403, 28002}},
      {"a sandboxed page", requestWith({{"host", "127.0.0.1:9992"}, {"origin", "null"}}), {403, 28002}},
      {"two origins",
       requestWith(
           {{"host", "127.0.0.1:9992"}, {"origin", "http://127.0.0.1:9992"}, {"origin", "http://evil.example"}}),
       {403, 28002}},
      {"an Origin without Host", requestWith({{"origin", "http://127.0.0.1:9992"}}, "/rpc/v1", 0), {403, 28002}},
  };
  // A missing Origin passes, while null, a second Origin header, or an Origin with no Host to
  // compare it to gives 403 with code 28002.
  for (Case& c : cases) EXPECT_EQ(outcome([&] { checkOrigin(hosts, c.request); }), c.result) << c.what;
}

TEST(HostCheck, RefusalsAreLoggedOncePerNameAndMinuteWithinABound) {
  int64_t now = 5'000;
  // The injected clock lets the test move time by hand in milliseconds; the empty machine name
  // leaves only addresses and localhost as names.
  ServiceHosts limited({}, [] { return std::string(); }, [&] { return now; });
  auto refuse = [&](const std::string& host) {
    EXPECT_EQ(outcome([&] { checkHost(limited, requestWith({{"host", host}})); }).first, 421) << host;
  };
  auto lines = [](const std::string& log) { return std::count(log.begin(), log.end(), '\n'); };

  ::testing::internal::CaptureStdout();
  refuse("evil.example");
  refuse("EVIL.example.:8080");  // the same name
  // Now one millisecond short of the window opened by the first refusal, so this repeat adds no
  // line.
  now += ServiceHosts::kRefusalLogWindowMs - 1;
  refuse("evil.example");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "refused a request: host \"evil.example\" is not a name of this gateway; allow it in "
                 "\"web_hosts\" of gateway_conf\n");

  // A new minute logs the name again; a flood of names gets one line each up
  // to the bound, then one line for the rest, however many.
  now += 1;
  ::testing::internal::CaptureStdout();
  // kMaxLoggedRefusals times 100 distinct names, all in the new window: each of the first
  // kMaxLoggedRefusals gets a line of its own, then one summary line covers the rest.
  for (size_t i = 0; i < ServiceHosts::kMaxLoggedRefusals * 100; ++i) refuse("n" + std::to_string(i) + ".example");
  // evil.example is new in this window, yet the bound is already reached, so it adds no line.
  refuse("evil.example");
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(log), static_cast<std::ptrdiff_t>(ServiceHosts::kMaxLoggedRefusals + 1));
  EXPECT_THAT(log, HasSubstr("\"n0.example\""));
  EXPECT_THAT(log, ::testing::EndsWith("refused requests for more than 32 host names within a minute; the others "
                                       "go unlogged until it ends\n"));

  // A clock that went back starts a new minute rather than none.
  now -= 1'000'000;
  ::testing::internal::CaptureStdout();
  // now is then a million milliseconds earlier than the last reading, so the elapsed time is
  // negative.
  refuse("evil.example");
  EXPECT_EQ(lines(::testing::internal::GetCapturedStdout()), 1);
}

TEST(HostCheck, ALongHostIsShownCut) {
  ServiceHosts quiet({}, [] { return std::string(); });
  const std::string longName(5000, 'a');
  std::string message;
  ::testing::internal::CaptureStdout();
  try {
    checkHost(quiet, requestWith({{"host", longName}}));
  } catch (const HttpException& e) {
    message = e.message;
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_LT(message.size(), 400u);
  // The 5000-character name is quoted cut to exactly kMaxHostNameChars + 6 characters in the
  // message, and the log line stays under 450 bytes.
  EXPECT_THAT(message, HasSubstr("\"" + std::string(kMaxHostNameChars + 6, 'a') + "\" is not"));
  EXPECT_LT(log.size(), 450u);
}

TEST(IsHostName, DnsNamesOnly) {
  const std::string label63(63, 'a');
  std::string longest;
  while (longest.size() + 64 <= kMaxHostNameChars) longest += label63 + ".";
  longest += std::string(kMaxHostNameChars - longest.size(), 'b');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"gw1.example.net", true},
      {"GW1.Example.NET.", true},
      {"gateway", true},
      {"my_gw.lan", true},
      {"xn--gteway-bua.example", true},
      {"10.0.0.5", true},
      {label63 + ".example", true},
      {longest, true},
      {longest + ".", true},
      {"", false},
      {".", false},
      {"gw..example", false},
      {".gw", false},
      {"gw.example..", false},
      {"-gw.example", false},
      {"gw-.example", false},
      {label63 + "a.example", false},
      {longest + "b", false},
      {"gw example", false},
      {"gw:9992", false},
      {"[::1]", false},
      {"*.example.net", false},
      {"gäteway.example", false},
  };
  // Underscores, punycode and dotted digits pass, and one trailing dot may go past the length
  // bound. Empty labels, edge hyphens, labels over 63 characters, wildcards, ports, brackets and
  // non-ASCII letters fail.
  for (const Case& c : cases) EXPECT_EQ(isHostName(c.name), c.ok) << c.name;
}

TEST(ReadWebHosts, TheHostNamesOfTheSettingWithinItsBound) {
  ::testing::internal::CaptureStdout();
  // A missing or non-object gateway_conf yields no names and logs nothing.
  EXPECT_TRUE(readWebHosts(Json::parse(R"({})")).empty());
  EXPECT_TRUE(readWebHosts(Json::parse(R"({"gateway_conf":7})")).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  // A web_hosts that is not an array is dropped with one log line.
  EXPECT_TRUE(readWebHosts(Json::parse(R"({"gateway_conf":{"web_hosts":"gw1.example.net"}})")).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "gateway_conf.web_hosts: not an array, left out\n");
  ::testing::internal::CaptureStdout();
  std::vector<std::string> names =
      readWebHosts(Json::parse(R"({"gateway_conf":{"web_hosts":["GW1.example.net.", 7, "bad name", "gw2"]}})"));
  // The two bad entries are reported together in one line, and the good ones come back lower-cased
  // without their trailing dot.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "gateway_conf.web_hosts: 2 entries left out (host names only, at most 16)\n");
  EXPECT_EQ(names, (std::vector<std::string>{"gw1.example.net", "gw2"}));

  Json many = Json::array();
  for (size_t i = 0; i < kMaxWebHosts + 3; ++i) many.push(Json("gw" + std::to_string(i)));
  ::testing::internal::CaptureStdout();
  // With kMaxWebHosts + 3 valid names, the first kMaxWebHosts are kept in order and the 3 beyond
  // are reported as left out.
  names = readWebHosts(Json::object({{"gateway_conf", Json::object({{"web_hosts", many}})}}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(": 3 entries left out"));
  ASSERT_EQ(names.size(), kMaxWebHosts);
  EXPECT_EQ(names.back(), "gw" + std::to_string(kMaxWebHosts - 1));
}

TEST(ConfigProblem, WebHostsIsAnArrayOfAFewHostNames) {
  // Wraps a web_hosts value in an otherwise valid document, so any problem reported concerns
  // web_hosts alone.
  auto withHosts = [](const std::string& webHosts) {
    return Json::parse(R"({"SX1301_conf": {"radio_0": {}, "radio_1": {}},
      "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []},
      "gateway_conf": {"gateway_ID": "AA555A0000000000", "web_hosts": )" +
                       webHosts + "}}");
  };
  std::string sixteen = "[";
  // Writes kMaxWebHosts names gw0, gw1 and on as quoted JSON strings, with a comma before each but
  // the first; seventeen then adds one more before the closing bracket.
  for (size_t i = 0; i < kMaxWebHosts; ++i) sixteen += (i ? ",\"gw" : "\"gw") + std::to_string(i) + "\"";
  const std::string seventeen = sixteen + ",\"one.more\"]";
  sixteen += "]";
  struct Case {
    std::string hosts;
    std::string problem;
  } cases[] = {
      {"[]", ""},
      {R"(["gw1.example.net", "GW2.lan."])", ""},
      {sixteen, ""},
      {seventeen, "gateway_conf.web_hosts must be an array of at most 16 host names"},
      {R"("gw1.example.net")", "gateway_conf.web_hosts must be an array"},
      {"null", "gateway_conf.web_hosts must be an array"},
      {R"(["gw1.example.net", 5])", R"(gateway_conf.web_hosts[1] must be a host name such as "gw1.example.net")"},
      {R"(["*.example.net"])", R"(gateway_conf.web_hosts[0] must be a host name such as "gw1.example.net")"},
      {R"(["gw1.example.net:9992"])", R"(gateway_conf.web_hosts[0] must be a host name such as "gw1.example.net")"},
      {R"([""])", R"(gateway_conf.web_hosts[0] must be a host name such as "gw1.example.net")"},
  };
  // configProblem returns an empty string when the document is valid and otherwise a message
  // naming the field and, for a bad entry, its index. An oversize list is refused here, whereas
  // readWebHosts cuts it.
  for (const Case& c : cases) EXPECT_EQ(configProblem(withHosts(c.hosts)), c.problem) << c.hosts;
}

}  // namespace
}  // namespace velmarond
