// The connection cap under the limit of open files, and the limit's raise.
#include <gtest/gtest.h>
#include <sys/resource.h>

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
  EXPECT_GT(open_descriptors(), 2u);
}

// A soft limit below the hard one, as a system's default, is raised to the hard one; the limit
// before and after are both told.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max < 256) {
    GTEST_SKIP() << "no finite hard limit to raise to";
  }
  rlimit lowered = own;
  lowered.rlim_cur = own.rlim_max / 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFileLimit raised = raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  EXPECT_EQ(raised.before, lowered.rlim_cur);
  EXPECT_EQ(raised.hard, lowered.rlim_max);
  EXPECT_EQ(raised.soft, lowered.rlim_max);
  EXPECT_EQ(now.rlim_cur, lowered.rlim_max);
}

}  // namespace
}  // namespace kestrilo::online
