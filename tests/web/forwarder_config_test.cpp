/*
 * Checks how the forwarder's JSON configuration file is read and patched through
 * getForwarderConfig and updateForwarderConfig, whose Futures the fixture settles by running the
 * event loop. Reading tolerates comments and trailing commas, while an update merges the patch,
 * validates the whole result and writes it back indented, keeping the file's mode. A missing file,
 * text that is not JSON or an invalid result fails the future and leaves the file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lorawan/test_helpers.hpp"
#include "support/test_support.hpp"
#include "web/api.hpp"

namespace velmarond {
namespace {

using testing::readFile;
using testing::writeFile;

class ForwarderConfig : public ::testing::Test {
 protected:
  // A fresh directory per test means the configuration starts absent and the later directory
  // listing holds only what the test made.
  void SetUp() override {
    dir = testing::makeTempDir();
    ctx.configPath = dir + "/global_conf.json";
  }

  // Runs the event loop until the future settles; read then returns the value or rethrows the
  // failure, which is what the EXPECT_THROW checks catch.
  Json waitFor(Future<Json> f) {
    EXPECT_TRUE(testing::runLoopUntil([&] { return f.finished(); }));
    return f.read();
  }

  std::string dir;
  WebContext ctx;
};

// Holds a line comment, a block comment and a trailing comma, none of which strict JSON allows, so
// reading must tolerate them and a rewrite drops them.
const char* const kCommentedConf = R"({
  "SX1301_conf": {"radio_0": {}, "radio_1": {}},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []},
  // the gateway
  "gateway_conf": {"gateway_ID": "AA555A0000000000", "http_url": "http://x/", "port": 9992},
  "other": [1, 2, 3,],  /* kept */
  "last": true
})";

TEST_F(ForwarderConfig, ReadsTheFileWithComments) {
  writeFile(ctx.configPath, kCommentedConf);
  Json doc = waitFor(getForwarderConfig(ctx));
  EXPECT_EQ(doc.toCompact(),
            R"({"SX1301_conf":{"radio_0":{},"radio_1":{}},"lorawan_conf":{"region":"AS_923_925","otaa":[],"abp":[]},)"
            R"("gateway_conf":{"gateway_ID":"AA555A0000000000","http_url":"http://x/","port":9992},)"
            R"("other":[1,2,3],"last":true})");
}

TEST_F(ForwarderConfig, AMissingFileFailsAndIsNotCreated) {
  // The missing file fails the future before the loop ever runs, so it is already failed on
  // return.
  Future<Json> got = getForwarderConfig(ctx);
  ASSERT_TRUE(got.failed());
  EXPECT_THROW(got.read(), OSError);
  Future<Json> updated = updateForwarderConfig(ctx, Json::object());
  ASSERT_TRUE(updated.failed());
  try {
    updated.read();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  struct stat st {};
  EXPECT_NE(stat(ctx.configPath.c_str(), &st), 0);
}

TEST_F(ForwarderConfig, AFileThatIsNotJsonFailsAndStaysAsItWas) {
  writeFile(ctx.configPath, "{nope");
  EXPECT_THROW(waitFor(getForwarderConfig(ctx)), JsonParsingError);
  EXPECT_THROW(waitFor(updateForwarderConfig(ctx, Json::object())), JsonParsingError);
  // The failed update must neither rewrite nor truncate the unparseable text.
  EXPECT_EQ(readFile(ctx.configPath), "{nope");
}

TEST_F(ForwarderConfig, AnEmptyPatchRewritesTheFileInIndentedForm) {
  writeFile(ctx.configPath, kCommentedConf);
  Json merged = waitFor(updateForwarderConfig(ctx, Json::object()));
  std::string text = readFile(ctx.configPath);
  EXPECT_EQ(text, merged.toPretty());
  EXPECT_EQ(text.find("the gateway"), std::string::npos);
  EXPECT_EQ(text.find("kept"), std::string::npos);
  // The pretty form is written with no trailing newline, indented by two spaces, with a space
  // after each colon.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 19), "{\n  \"SX1301_conf\": ");
  EXPECT_EQ(Json::parse(text), Json::parse(kCommentedConf));
}

TEST_F(ForwarderConfig, APatchedMemberMovesToTheEnd) {
  writeFile(ctx.configPath, kCommentedConf);
  // Merging rebuilds gateway_conf, so it is placed after last, and inside it the patched http_url
  // likewise moves behind port.
  Json merged = waitFor(updateForwarderConfig(ctx, Json::parse(R"({"gateway_conf":{"http_url":""}})")));
  EXPECT_EQ(merged.toCompact(),
            R"({"SX1301_conf":{"radio_0":{},"radio_1":{}},"lorawan_conf":{"region":"AS_923_925","otaa":[],"abp":[]},)"
            R"("other":[1,2,3],"last":true,"gateway_conf":{"gateway_ID":"AA555A0000000000",)"
            R"("port":9992,"http_url":""}})");
  EXPECT_EQ(Json::parse(readFile(ctx.configPath)), merged);
}

TEST_F(ForwarderConfig, KeepsTheFileModeAndLeavesNoTemporaryFile) {
  writeFile(ctx.configPath, kCommentedConf);
  chmod(ctx.configPath.c_str(), 0600);
  waitFor(updateForwarderConfig(ctx, Json::parse(R"({"new":1})")));
  struct stat st {};
  ASSERT_EQ(stat(ctx.configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ls -A lists hidden names too, so the shell comparison fails if any temporary survives beside
  // the configuration.
  EXPECT_EQ(system(("test \"$(ls -A " + dir + ")\" = global_conf.json").c_str()), 0);
}

// What a process killed in the middle of a rewrite leaves is removed at the
// next start; nothing else beside the configuration is touched.
TEST_F(ForwarderConfig, LeftoverTemporaryFilesOfTheConfigurationAreRemoved) {
  writeFile(ctx.configPath, kCommentedConf);
  // Named as a rewrite names them.
  std::string made = dir + "/.global_conf.json.XXXXXX";
  // mkstemp creates the file and fills the six X's with letters and digits, so its exact name is
  // known only through made.
  const int fd = mkstemp(made.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  writeFile(dir + "/.global_conf.json.aZ0b9Q", "{}");
  // Each name differs from the leftover pattern in one way: five or seven characters after the
  // last dot, a hyphen, no leading dot, another base name, no dot before the suffix, or a prefix.
  const std::vector<std::string> kept = {
      "global_conf.json",         ".global_conf.json.abc12",  ".global_conf.json.abc1234",
      ".global_conf.json.ab-123", "global_conf.json.abc123",  ".other_conf.json.abc123",
      ".global_conf.jsonabc123",  "x.global_conf.json.abc123",
  };
  for (const std::string& name : kept)
    if (name != "global_conf.json") writeFile(dir + "/" + name, "mine");
  // Neither a directory nor a link of that name, nor the link's target.
  ASSERT_EQ(mkdir((dir + "/.global_conf.json.dir123").c_str(), 0700), 0);
  // The link points at a kept file, so the later read also shows its target was left alone.
  ASSERT_EQ(symlink((dir + "/.other_conf.json.abc123").c_str(), (dir + "/.global_conf.json.lnk123").c_str()), 0);

  // Only the two regular files fitting the pattern count: the one from mkstemp and aZ0b9Q.
  EXPECT_EQ(removeLeftoverTemporaries(ctx.configPath), 2u);
  struct stat st {};
  EXPECT_NE(lstat(made.c_str(), &st), 0);
  EXPECT_NE(lstat((dir + "/.global_conf.json.aZ0b9Q").c_str(), &st), 0);
  for (const std::string& name : kept) EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
  EXPECT_EQ(lstat((dir + "/.global_conf.json.dir123").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir + "/.global_conf.json.lnk123").c_str(), &st), 0);
  EXPECT_EQ(readFile(dir + "/.other_conf.json.abc123"), "mine");
  EXPECT_EQ(removeLeftoverTemporaries(ctx.configPath), 0u);
}

TEST_F(ForwarderConfig, PatchesTheGatewayCouldNotRunWithAreRefused) {
  // Each one makes the merged document invalid: a gateway_ID that is too short or not hex,
  // out-of-range or negative ports, a null or non-object section, an enabled radio given nothing
  // else, or an otaa that is not an array.
  const char* refused[] = {
      R"({"gateway_conf":{"gateway_ID":"AA555A000000000"}})",
      R"({"gateway_conf":{"gateway_ID":"AA555A000000000G"}})",
      R"({"gateway_conf":{"port":4294967296}})",
      R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_down":1,"serv_port_up":9223372036854775807}})",
      R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_down":-1,"serv_port_up":1700}})",
      R"({"gateway_conf":{"serv_port_down":0,"serv_port_up":4294967296}})",
      R"({"gateway_conf":null})",
      R"({"SX1301_conf":{"radio_0":{"enable":true}}})",
      R"({"SX1301_conf":7})",
      R"({"lorawan_conf":{"otaa":7}})",
      R"({"lorawan_conf":null})",
  };
  writeFile(ctx.configPath, kCommentedConf);
  for (const char* patch : refused) {
    EXPECT_THROW(waitFor(updateForwarderConfig(ctx, Json::parse(patch))), ForwarderConfigError) << patch;
    // Comparing with the exact original text shows that a refused patch leaves the file unchanged
    // byte for byte, comments included.
    EXPECT_EQ(readFile(ctx.configPath), kCommentedConf) << patch;
  }
  // Applied one after the other: the file keeps what each adds.
  for (const char* patch : {R"({"gateway_conf":{"serv_port_down":0,"serv_port_up":65535}})",
                            R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_down":1700,"serv_port_up":1702}})"})
    EXPECT_NO_THROW(waitFor(updateForwarderConfig(ctx, Json::parse(patch)))) << patch;
}

TEST_F(ForwarderConfig, ADocumentThatIsAlreadyWrongMustBeMendedByThePatch) {
  writeFile(ctx.configPath, R"({"SX1301_conf": {"radio_0": {}, "radio_1": {}, "clksrc": "1"},
    "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []}, "gateway_conf": {"gateway_ID": "AA555A0000000000"}})");
  // clksrc in the file is a string, so even an empty patch is refused with a message naming that
  // field; only a patch that sets it to an integer gets written.
  EXPECT_EQ(testing::errorOf<ForwarderConfigError>([&] { waitFor(updateForwarderConfig(ctx, Json::object())); }),
            "SX1301_conf.clksrc must be an integer from 0 to 255");
  EXPECT_NO_THROW(waitFor(updateForwarderConfig(ctx, Json::parse(R"({"SX1301_conf":{"clksrc":1}})"))));
}

void runToEnd(const std::string& command) {
  // Runs the command and waits for it on the event loop; read rethrows a non-zero exit as
  // ExecError.
  Future<void> f = run(command);
  ASSERT_TRUE(testing::runLoopUntil([&] { return f.finished(); }));
  f.read();
}

TEST(RunCommand, ExitStatuses) {
  EXPECT_NO_THROW(runToEnd("true"));
  struct Case {
    const char* command;
    int32_t status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"exec false", 1}};
  // A shell killed by signal 9 reports 137, which is 128 plus the signal; exec false replaces the
  // shell, so the status is false's own 1.
  for (const auto& c : cases) {
    try {
      runToEnd(c.command);
      ADD_FAILURE() << "no error for " << c.command;
    } catch (const ExecError& e) {
      EXPECT_STREQ(e.what(), "Non-zero exit code");
      EXPECT_EQ(e.command, c.command);
      EXPECT_EQ(e.exitCode, c.status) << c.command;
      EXPECT_EQ(e.commandOutput, "");
    }
  }
}

}  // namespace
}  // namespace velmarond
