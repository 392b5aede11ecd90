#include "utils/buffer.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

std::string messageOf(const std::function<void()>& f) { return testing::errorOf<WriteBufferOutOfBoundError>(f); }

TEST(WriteBuffer, WritesLittleEndianAndBytes) {
  auto b = newWriteBuffer(6);
  for (int i = 0; i < 6; ++i) b->write(i, uint8_t{0});
  b->writeLittle(1, 0x1234);
  EXPECT_EQ((*b)[1], 0x34);
  EXPECT_EQ((*b)[2], 0x12);
  b->write(3, "ab");
  (*b)[5] = 0x7E;
  EXPECT_EQ(b->toString(), std::string("\x00\x34\x12" "ab\x7E", 6));
}

TEST(WriteBuffer, RefusesWritesOutOfBounds) {
  auto b = newWriteBuffer(4);
  b->write(0, "wxyz");
  b->write(3, uint8_t{1});
  EXPECT_EQ(messageOf([&] { b->write(4, uint8_t{1}); }), "Out of bound write is forbidden");
  EXPECT_EQ(messageOf([&] { b->write(-1, uint8_t{1}); }), "Out of bound write is forbidden");
  EXPECT_EQ(messageOf([&] { b->writeLittle(3, 1); }), "Out of bound write is forbidden");
  EXPECT_EQ(messageOf([&] { b->write(2, "abc"); }), "Out of bound write is forbidden");
  EXPECT_EQ(b->toString(), "wxy\x01");  // a refused write stores nothing
  b->write(4, "");  // empty text at the end stores nothing
  EXPECT_EQ(messageOf([&] { (void)b->pos(5); }), "Reading buffer at position 5/4");
  EXPECT_EQ(messageOf([&] { (void)(*b)[-1]; }), "Reading buffer at position -1/4");
  EXPECT_THROW(newWriteBuffer(-1), RangeError);
}

TEST(WriteBuffer, EightByteWriteStoresWhatFitsThenFails) {
  auto b = newWriteBuffer(10);
  for (int i = 0; i < 10; ++i) b->write(i, uint8_t{0});
  std::array<uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(messageOf([&] { b->write(7, id); }), "Out of bound write is forbidden");
  EXPECT_EQ((*b)[7], 1);
  EXPECT_EQ((*b)[8], 2);
  EXPECT_EQ((*b)[9], 3);
  b->write(0, id);
  EXPECT_EQ((*b)[0], 1);
  EXPECT_EQ((*b)[7], 8);
}

TEST(WriteBuffer, RangeViewsShareBytesAndKeepTheParent) {
  WriteBufferRef view;
  {
    auto b = newWriteBuffer(10);
    b->write(0, "0123456789");
    EXPECT_EQ(b->range(0, 9)->size, 10);
    EXPECT_EQ(messageOf([&] { b->range(0, 10); }), "0 .. 10");
    EXPECT_EQ(messageOf([&] { b->range(5, 4); }), "5 .. 4");
    EXPECT_EQ(messageOf([&] { b->range(-1, 3); }), "Reading buffer at position -1/10");
    view = b->range(2, 4);
    view->write(0, uint8_t{'X'});
    EXPECT_EQ(b->toString(), "01X3456789");
  }
  EXPECT_EQ(view->toString(), "X34");
  EXPECT_EQ(view->base64(), "WDM0");
  EXPECT_EQ(view->parent->size, 10);
}

TEST(WriteBuffer, Base64IsPadded) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xFF\xFE\x00", 3), "//4A"}}) {
    auto b = newWriteBuffer(static_cast<int64_t>(c.in.size()));
    b->write(0, c.in);
    EXPECT_EQ(b->b64(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velmarond
