/*
 * Tests a router that maps slash-separated path prefixes to values. Paths are first normalized
 * into segments with the empty pieces dropped. route walks the mounted segments from the root and
 * returns the value of the deepest node that holds one, with the unmatched segments joined by
 * single slashes. If no mounted node matches, it returns the default value and the whole
 * normalized path. Segment names get numeric ids in the order they are first mounted, and one id
 * serves every depth. Null handler values are refused with Defect. Each test builds its own
 * router, and most pass a table of cases to checkRoutes.
 */
#include "tanvexo/router.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmarond {
namespace {

using Strings = std::vector<std::string>;

// One routing case: the input path, the value expected back, and the remainder expected back.
struct Expect {
  const char* path;
  const char* value;
  const char* remainder;
};

// Checks both halves of each route result, and streams the path into any failure so the failing
// row of the table can be found.
void checkRoutes(const Router<std::string>& router, const std::vector<Expect>& cases) {
  for (const auto& c : cases) {
    auto [value, remainder] = router.route(c.path);
    EXPECT_EQ(value, c.value) << "path " << c.path;
    EXPECT_EQ(remainder, c.remainder) << "path " << c.path;
  }
}

// Leading, trailing and doubled slashes yield no segments, so "" and "///" give nothing. Escapes
// such as %2F and leading spaces are kept verbatim, not decoded or trimmed.
TEST(NormalizedSplit, DropsEmptyPieces) {
  EXPECT_EQ(normalizedSplit("/a//b/"), (Strings{"a", "b"}));
  EXPECT_EQ(normalizedSplit("a/b"), (Strings{"a", "b"}));
  EXPECT_EQ(normalizedSplit(""), Strings{});
  EXPECT_EQ(normalizedSplit("///"), Strings{});
  EXPECT_EQ(normalizedSplit("x"), Strings{"x"});
  EXPECT_EQ(normalizedSplit("a%2Fb/ c"), (Strings{"a%2Fb", " c"}));
}

// "rpc/v1/login/password" descends rpc then v1 (value B), stops at the unmounted "login" and
// returns "login/password". "RPC/v1" falls to the default, so segment matching is case-sensitive.
// "other//path/" comes back normalized as "other/path".
TEST(Router, DeepestPrefixWithAValueWins) {
  Router<std::string> r("default");
  r.mount("rpc", "A");
  r.mount("rpc/v1", "B");
  checkRoutes(r, {
                     {"rpc/v1/login/password", "B", "login/password"},
                     {"rpc/login/password", "A", "login/password"},
                     {"/rpc/v1/", "B", ""},
                     {"rpc", "A", ""},
                     {"//rpc//v1//x//", "B", "x"},
                     {"RPC/v1", "default", "RPC/v1"},
                     {"other//path/", "default", "other/path"},
                     {"", "default", ""},
                     {"/", "default", ""},
                 });
}

// Mounting "a/b" creates "a" as a node without a value, so "a" alone gets the default with the
// full path as remainder. "a/b/b/a" stops after the first b, because b has no child b.
TEST(Router, InnerNodesWithoutValuesDoNotMatch) {
  Router<std::string> r("default");
  r.mount("a/b", "V");
  checkRoutes(r, {
                     {"a", "default", "a"},
                     {"a/b/c", "V", "c"},
                     {"a/x/b", "default", "a/x/b"},
                     {"a/b/b/a", "V", "b/a"},
                 });
}

// "b/b" reaches the valueless b, finds no child b and falls back to the default. "a/b/a" stops
// under a, because b was only mounted at the root and not under a.
TEST(Router, KnownSegmentsInTheWrongPlaceDoNotMatch) {
  Router<std::string> r("default");
  r.mount("a", "V1");
  r.mount("b/a", "V2");
  checkRoutes(r, {
                     {"a/a", "V1", "a"},
                     {"b/b", "default", "b/b"},
                     {"b/a/a", "V2", "a"},
                     {"a/b/a", "V1", "b/a"},
                 });
}

// "x/q/z" stops at the unknown "q" and keeps X, the deepest value seen so far. "x/y" reaches the
// valueless y and also keeps X.
TEST(Router, LookupStopsAtTheFirstUnknownSegment) {
  Router<std::string> r("default");
  r.mount("x", "X");
  r.mount("x/y/z", "Z");
  // "q" was never mounted, so "z" after it is not looked at.
  checkRoutes(r, {
                     {"x/q/z", "X", "q/z"},
                     {"x/y", "X", "y"},
                     {"x/y/z/w", "Z", "w"},
                 });
}

// "p" and "/p/" normalize to the same single segment, so the second mount replaces "one" with
// "two".
TEST(Router, RemountingAndTheDefault) {
  Router<std::string> r("first");
  r.mount("p", "one");
  r.mount("/p/", "two");
  checkRoutes(r, {{"p/q", "two", "q"}});
  // Each of these paths normalizes to no segments, so mounting it sets the default: both route on
  // an unknown path and defaultValue return it.
  for (const char* rootPath : {"", "/", "//"}) {
    r.mount(rootPath, rootPath);
    EXPECT_EQ(r.route("nowhere").first, rootPath);
    EXPECT_EQ(r.defaultValue(), rootPath);
  }
  // setDefault replaces the default but leaves mounted values untouched, which is why "p" still
  // routes to "two".
  r.setDefault("replaced");
  checkRoutes(r, {{"nowhere/else", "replaced", "nowhere/else"}, {"p", "two", ""}});
}

// rpc is seen first (id 0), then v1 (id 1), then ui (id 2). The v1 under rpc and the v1 at the
// root share id 1. An unseen name gives nullopt.
TEST(Router, SegmentIdsFollowFirstSightAndAreSharedByAllDepths) {
  Router<std::string> r("d");
  r.mount("rpc/v1", "B");
  r.mount("v1/rpc", "C");
  r.mount("ui", "U");
  EXPECT_EQ(r.segmentId("rpc"), 0);
  EXPECT_EQ(r.segmentId("v1"), 1);
  EXPECT_EQ(r.segmentId("ui"), 2);
  EXPECT_EQ(r.segmentId("nope"), std::nullopt);
  // root.children holds (id, node) pairs. child(1) is the root-level v1: it has no value of its
  // own, and its child with id 0 (rpc) holds C. An id with no child gives nullptr.
  const auto& root = r.root();
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].first, 0);
  EXPECT_EQ(root.children[1].first, 1);
  EXPECT_EQ(root.children[2].first, 2);
  ASSERT_NE(root.child(1), nullptr);
  EXPECT_FALSE(root.child(1)->value.has_value());
  ASSERT_NE(root.child(1)->child(0), nullptr);
  EXPECT_EQ(root.child(1)->child(0)->value, "C");
  EXPECT_EQ(root.child(7), nullptr);
}

// A null shared_ptr is refused by the constructor, by mount and by setDefault alike. newRouter
// returns a pointer, and the stored handler stays callable through it.
TEST(Router, HandlerValuesMustBePresent) {
  using Handler = std::shared_ptr<std::function<int()>>;
  EXPECT_THROW(Router<Handler>(nullptr), Defect);
  auto handler = std::make_shared<std::function<int()>>([] { return 7; });
  auto r = newRouter<Handler>(handler);
  EXPECT_THROW(r->mount("x", nullptr), Defect);
  EXPECT_THROW(r->setDefault(nullptr), Defect);
  EXPECT_EQ((*r->route("x").first)(), 7);
}

// Changing the local pair after mount does not change what route returns. The leading slash of
// "/index.html" is dropped, leaving an empty remainder.
TEST(Router, FilePairsAreStoredAsCopies) {
  using File = std::pair<std::string, std::string>;
  Router<File> files(File{"text/plain", ""});
  File page{"text/html", "<p>hi</p>"};
  files.mount("index.html", page);
  page.second = "changed";
  auto [file, rest] = files.route("/index.html");
  EXPECT_EQ(file.first, "text/html");
  EXPECT_EQ(file.second, "<p>hi</p>");
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace velmarond
