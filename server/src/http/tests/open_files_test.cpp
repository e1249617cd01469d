// The connection cap under the limit of open files, and the limit's raise.
#include <gtest/gtest.h>

#include "http/open_files.hpp"

namespace kestrilo::online {
namespace {

TEST(OpenFiles, ConnectionsStayBelowTheLimitWithRoomForTheRest) {
  struct Case {
    std::size_t configured;
    std::uint64_t limit;
    std::size_t in_use;
    std::size_t cap;
  };
  for (const Case c : {
           Case{16384, 1024, 24, 872},          // the common default: an eighth kept apart
           Case{16384, 1048576, 24, 16384},     // a raised limit: the configuration holds
           Case{500, 1024, 24, 500},            //
           Case{100000, 100000, 30000, 57500},  // much in use already
           Case{16384, 256, 24, 168},           // at least 64 kept apart
           Case{16384, 64, 24, 1},              // nothing left: one all the same
           Case{0, 1024, 24, 1},                //
       }) {
    EXPECT_EQ(connection_cap(c.configured, c.limit, c.in_use), c.cap)
        << c.configured << " " << c.limit << " " << c.in_use;
  }
  EXPECT_GE(raise_open_file_limit().soft, raise_open_file_limit().before);
  EXPECT_GT(open_descriptors(), 2u);
}

}  // namespace
}  // namespace kestrilo::online
