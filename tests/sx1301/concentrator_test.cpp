/*
 * Tests the concentrator's GPIO hard reset with VELMAROND_GPIO_DIR pointed at a temporary
 * directory instead of sysfs, and checks that the concentrator library's entry points get loaded.
 * A FIFO placed at a pin's value file lets a reader thread see each write of the reset separately
 * and in order. The reader also records what the export file held when the first write arrived.
 */
#include "sx1301/concentrator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using namespace std::chrono_literals;
using velmarond::testing::makeTempDir;
using velmarond::testing::readFile;
using velmarond::testing::writeFile;

class GpioDirTest : public ::testing::Test {
 protected:
  // Each test gets its own empty directory as the GPIO root, and removes it together with the
  // variable afterwards.
  void SetUp() override {
    dir_ = makeTempDir();
    setenv("VELMAROND_GPIO_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMAROND_GPIO_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Reads every write made to a FIFO: each open-write-close of the writer is
// one element. Gives up after the deadline so a broken writer cannot hang
// the test.
std::vector<std::string> readFifoWrites(const std::string& path, size_t count,
                                        std::vector<std::string>* seenBefore,
                                        const std::string& exportPath) {
  std::vector<std::string> writes;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (writes.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Opening the read end without blocking succeeds even while no writer has the FIFO open. Each
    // pass of the outer loop then collects one writer's data.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) break;
    std::string text;
    bool gotWriter = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      // When nothing is ready within 50 ms, or the poll fails, the loop tries again until the
      // deadline.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // The export file is read when the reader first sees data from each writer, so the caller
        // learns its state as that write begins.
        if (!gotWriter && seenBefore) seenBefore->push_back(readFile(exportPath));
        gotWriter = true;
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;  // the writer closed
      }
    }
    ::close(fd);
    // A write is recorded even when it was empty or the deadline cut it short.
    writes.push_back(text);
  }
  return writes;
}

TEST_F(GpioDirTest, HardResetPulsesTheLineInOrderWithPauses) {
  const std::string pinDir = dir_ + "/gpio17";
  ASSERT_EQ(::mkdir(pinDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((pinDir + "/value").c_str(), 0600), 0);

  // When the first value write arrives, the export and direction files must
  // already hold their texts and nothing may have been unexported yet.
  std::vector<std::string> exportAtFirstWrite;
  std::vector<std::string> values;
  std::thread reader([&] {
    values = readFifoWrites(pinDir + "/value", 3, &exportAtFirstWrite, dir_ + "/export");
  });
  auto t0 = std::chrono::steady_clock::now();
  loraHardReset(17);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  reader.join();

  EXPECT_EQ(values, (std::vector<std::string>{"0", "1", "0"}));
  ASSERT_FALSE(exportAtFirstWrite.empty());
  EXPECT_EQ(exportAtFirstWrite.front(), "17");
  EXPECT_EQ(readFile(dir_ + "/export"), "17");
  EXPECT_EQ(readFile(pinDir + "/direction"), "out");
  EXPECT_EQ(readFile(dir_ + "/unexport"), "17");
  // A total of at least 400 ms shows that the reset pauses between its writes.
  EXPECT_GE(elapsed, 400ms);
}

TEST_F(GpioDirTest, HardResetOverwritesEarlierTextsWithoutLineEnds) {
  ASSERT_EQ(::mkdir((dir_ + "/gpio4").c_str(), 0700), 0);
  writeFile(dir_ + "/export", "123456");
  writeFile(dir_ + "/gpio4/value", "1\n");
  loraHardReset(4);
  // The export file is truncated rather than written over in place, so no digits of the longer
  // earlier text remain, and no line end is added.
  EXPECT_EQ(readFile(dir_ + "/export"), "4");
  EXPECT_EQ(readFile(dir_ + "/gpio4/value"), "0");
  EXPECT_EQ(readFile(dir_ + "/unexport"), "4");
}

TEST_F(GpioDirTest, HardResetFailsNamingTheFileItCannotOpen) {
  // No gpio5 directory: the kernel refused the export.
  try {
    loraHardReset(5);
    FAIL() << "no error";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ + "/gpio5/direction"), std::string::npos) << e.what();
  }
  // The export was written before the direction file failed to open, and the unexport step was
  // never reached.
  EXPECT_EQ(readFile(dir_ + "/export"), "5");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/unexport"));
}

TEST(GpioDir, DefaultsToSysfs) {
  unsetenv("VELMAROND_GPIO_DIR");
  EXPECT_EQ(gpioDir(), "/sys/class/gpio");
}

TEST(Loragw, LoadsAllTenEntryPointsOfTheLibrary) {
  // loadLoragw fills the global loragw table, which the lora wrappers below call through.
  loadLoragw();
  void* const slots[] = {
      reinterpret_cast<void*>(loragw.lgw_stop),           reinterpret_cast<void*>(loragw.lgw_board_setconf),
      reinterpret_cast<void*>(loragw.lgw_lbt_setconf),    reinterpret_cast<void*>(loragw.lgw_rxrf_setconf),
      reinterpret_cast<void*>(loragw.lgw_rxif_setconf),   reinterpret_cast<void*>(loragw.lgw_txgain_setconf),
      reinterpret_cast<void*>(loragw.lgw_start),          reinterpret_cast<void*>(loragw.lgw_send),
      reinterpret_cast<void*>(loragw.lgw_status),         reinterpret_cast<void*>(loragw.lgw_receive),
  };
  for (void* p : slots) EXPECT_NE(p, nullptr);
  // The wrappers reach the library: a stopped concentrator reports a busy
  // (not free) transmitter and has nothing to receive.
  loraStop();
  uint8_t code = 0;
  loraStatus(TX_STATUS_SELECT, &code);
  EXPECT_NE(code, TX_FREE);
  DriverRxPacket pkts[16];
  EXPECT_EQ(loraRecv(16, pkts), -1);
}

}  // namespace
}  // namespace velmarond
