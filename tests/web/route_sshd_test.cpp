#include "web/route.hpp"

#include "web/routes_fixture.hpp"

namespace velmarond {
namespace {

using testing::readFile;
using testing::writeFile;

// A systemctl stand-in first on PATH that logs its arguments and fails
// for the verb named in FAIL_VERB.
class Sshd : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    logPath = dir + "/systemctl.log";
    writeFile(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> '" + logPath +
                                      "'\n[ \"$1\" = \"$HANG_VERB\" ] && echo $$ > '" + dir + "/hung.pid' && exec sleep 60\n"
                                      "[ \"$1\" = \"$FAIL_VERB\" ] && exit 4\n"
                                      "ls -l /proc/$$/fd/ | grep -c socket: >> '" + logPath + "'\nexit 0\n");
    chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAIL_VERB");
    unsetenv("HANG_VERB");
  }
  std::string logPath, oldPath;
};

TEST_F(Sshd, StartAndStopRunTheirTwoCommands) {
  EXPECT_EQ(wait(sshd_start(session, Json::object())).toCompact(), R"({"output":{}})");
  EXPECT_EQ(wait(sshd_stop(session, Json::object())).toCompact(), R"({"output":{}})");
  // "0": the command saw none of our sockets, not even one opened without
  // close-on-exec.
  EXPECT_EQ(readFile(logPath), "start ssh\n0\nenable ssh\n0\nstop ssh\n0\ndisable ssh\n0\n");
}

TEST_F(Sshd, TheCommandsSeeNoDescriptorOfOurs) {
  int leaky = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  EXPECT_EQ(wait(sshd_start(session, Json::object())).toCompact(), R"({"output":{}})");
  ::close(leaky);
  EXPECT_EQ(readFile(logPath), "start ssh\n0\nenable ssh\n0\n");
}

TEST_F(Sshd, AHungCommandIsKilledAfterItsTimeLimitWithoutHoldingUpTheLoop) {
  setenv("HANG_VERB", "start", 1);
  ctx->settings.commandTimeLimitMs = 1500;
  auto began = std::chrono::steady_clock::now();
  Future<Json> reply = sshd_start(session, Json::object());
  // The loop keeps serving meanwhile: a timer of 50 ms fires first.
  Future<void> tick = sleepAsync(50);
  ASSERT_TRUE(testing::runLoopUntil([&] { return tick.finished(); }));
  EXPECT_FALSE(reply.finished());
  ASSERT_TRUE(testing::runLoopUntil([&] { return reply.finished(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::errorOf<CommandTimeoutError>([&] { reply.read(); }),
            "command killed after 1500 ms: systemctl start ssh");
  // The second command is not run.
  EXPECT_EQ(readFile(logPath), "start ssh\n");
  // Nothing of the killed command is left running (a zombie waiting for
  // its parent runs no more).
  std::string pid = readFile(dir + "/hung.pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  std::string stat = readFile("/proc/" + pid + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(Sshd, AFailedFirstCommandStopsTheRoute) {
  setenv("FAIL_VERB", "stop", 1);
  try {
    wait(sshd_stop(session, Json::object()));
    FAIL() << "no error";
  } catch (const ExecError& e) {
    EXPECT_EQ(e.command, "systemctl stop ssh");
    EXPECT_EQ(e.exitCode, 4);
  }
  EXPECT_EQ(readFile(logPath), "stop ssh\n");
}

}  // namespace
}  // namespace velmarond
