// Every fuzz target replays its seed corpus (fuzz/corpus/<target>) and the
// inputs of the faults fuzzing found (fuzz/regressions/<target>), so that
// those faults stay fixed where libFuzzer is not at hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fuzz_target.hpp"
#include "morbiq/libsodium.hpp"

namespace velmarond::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = VELMAROND_FUZZ_DIR;

const char* const kTargets[] = {"api_dispatch", "auth_token",     "command_line", "forwarder_config",
                                "hex_base64",   "http_request",   "json",         "lorawan_frames",
                                "newpkt",       "radio_conf",     "session_conf"};

std::vector<fs::path> inputsOf(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = kFuzzDir / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TargetFn find(const std::string& name) {
  for (const Target& t : targets())
    if (name == t.name) return t.run;
  return nullptr;
}

// Log lines of the targets go to /dev/null while they run.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class FuzzRegressions : public ::testing::TestWithParam<const char*> {};

TEST_P(FuzzRegressions, EveryCommittedInputPasses) {
  loadLibsodium();
  const std::string name = GetParam();
  TargetFn run = find(name);
  ASSERT_NE(run, nullptr) << name;
  const auto files = inputsOf(name);
  EXPECT_FALSE(files.empty()) << "no seed corpus for " << name;
  std::vector<std::string> faults;
  {
    QuietStdout quiet;
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        run(data);
      } catch (const std::exception& e) {
        faults.push_back(file.string() + ": " + e.what());
      }
    }
  }
  for (const std::string& f : faults) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(kTargets),
                         [](const auto& target) { return std::string(target.param); });

// The list above names every target there is, and every corpus folder
// belongs to one.
TEST(FuzzTargets, TheReplayListIsComplete) {
  std::set<std::string> listed(std::begin(kTargets), std::end(kTargets)), registered, folders;
  for (const Target& t : targets()) registered.insert(t.name);
  EXPECT_EQ(listed, registered);
  for (const char* kind : {"corpus", "regressions"})
    if (fs::is_directory(kFuzzDir / kind))
      for (const auto& entry : fs::directory_iterator(kFuzzDir / kind)) folders.insert(entry.path().filename());
  for (const std::string& f : folders) EXPECT_TRUE(registered.count(f)) << f;
}

}  // namespace
}  // namespace velmarond::fuzz
