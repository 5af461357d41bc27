// Shared folder flushes: callers that ask at once share flushes, yet each returns only after a flush that
// began after it asked; errors reach every caller the failed flush covered; other folders never wait.
#include "platform/folder_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using zelk::platform::sync_folder_shared;

constexpr auto flush_time = std::chrono::milliseconds(40);

// A slow flush that records when each one began and ended.
struct recorded_flushes {
  std::mutex m;
  std::vector<std::pair<clock_type::time_point, clock_type::time_point>> spans;
  int fail_with = 0;
  zelk::platform::folder_flush flush() {
    return [this](int) {
      auto began = clock_type::now();
      std::this_thread::sleep_for(flush_time);
      std::lock_guard g(m);
      spans.emplace_back(began, clock_type::now());
      if (fail_with != 0) {
        errno = fail_with;
        return -1;
      }
      return 0;
    };
  }
};

class folder_sync : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-folder-sync-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directory(dir / "other");
  }
  void TearDown() override { fs::remove_all(dir); }
  int open_dir(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  fs::path dir;
};

TEST_F(folder_sync, callers_at_once_share_flushes_and_each_is_covered_by_one_that_began_after_it_asked) {
  constexpr int callers = 12;
  recorded_flushes rec;
  auto flush = rec.flush();
  struct call {
    clock_type::time_point asked, answered;
    int result = -1;
  };
  std::vector<call> calls(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      // Each its own descriptor of the one folder, as separate uploads have.
      int fd = open_dir(dir);
      // Staggered so that some arrive while a flush runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * i));
      calls[i].asked = clock_type::now();
      calls[i].result = sync_folder_shared(fd, flush);
      calls[i].answered = clock_type::now();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::lock_guard g(rec.m);
  EXPECT_LT(rec.spans.size(), static_cast<std::size_t>(callers)) << "concurrent callers share flushes";
  for (int i = 0; i < callers; ++i) {
    EXPECT_EQ(calls[i].result, 0);
    bool covered = false;
    for (const auto& [began, ended] : rec.spans) covered |= began >= calls[i].asked && ended <= calls[i].answered;
    EXPECT_TRUE(covered) << "caller " << i << " returned without a flush that began after it asked";
  }
}

TEST_F(folder_sync, a_failed_flush_answers_its_errno_and_the_next_caller_flushes_again) {
  recorded_flushes rec;
  auto flush = rec.flush();
  int fd = open_dir(dir);
  rec.fail_with = EIO;
  EXPECT_EQ(sync_folder_shared(fd, flush), EIO);
  rec.fail_with = 0;
  EXPECT_EQ(sync_folder_shared(fd, flush), 0);
  EXPECT_EQ(rec.spans.size(), 2u);
  ::close(fd);
}

TEST_F(folder_sync, another_folder_does_not_wait_for_a_running_flush) {
  recorded_flushes slow;
  auto slow_flush = slow.flush();
  int busy = open_dir(dir);
  int other = open_dir(dir / "other");
  std::thread t([&] { sync_folder_shared(busy, slow_flush); });
  std::this_thread::sleep_for(flush_time / 4);
  auto began = clock_type::now();
  EXPECT_EQ(sync_folder_shared(other, [](int) { return 0; }), 0);
  EXPECT_LT(clock_type::now() - began, flush_time / 2);
  t.join();
  ::close(busy);
  ::close(other);
}

}  // namespace
