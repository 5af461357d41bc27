// The owned descriptor closes exactly what it holds, once, and nothing it gave up.
#include "runtime/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zelk {
namespace {

// Asking for the descriptor flags changes nothing and fails on a closed number. Numbers are
// reused, so a closed one must be checked before anything else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndNeverWhatItGaveUp) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    unique_fd read_end(ends[0]);
    unique_fd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), ends[0]);
    unique_fd write_end(ends[1]);
    int kept = write_end.release();
    EXPECT_FALSE(write_end);
    EXPECT_EQ(kept, ends[1]);
  }
  EXPECT_FALSE(is_open(ends[0])) << "the moved-to owner closed it";
  EXPECT_TRUE(is_open(ends[1])) << "a released descriptor stays open";

  // Takes back the write end that was released above, so the holder has something to close when it
  // is assigned to.
  unique_fd holder(ends[1]);
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  holder = unique_fd(again[0]);
  EXPECT_FALSE(is_open(ends[1])) << "assignment closes the old descriptor";
  // Closes again[0] and then owns again[1]; the empty reset below closes that one too.
  holder.reset(again[1]);
  EXPECT_FALSE(is_open(again[0]));
  holder.reset();
  EXPECT_FALSE(is_open(again[1]));
}

}  // namespace
}  // namespace zelk
