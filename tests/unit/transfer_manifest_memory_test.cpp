// What reading an offer's manifest holds at its peak, counted by this program's own operator new: hostile
// bodies of 8 MiB (numbers, wide arrays, deep nesting, many small entries) cost less than the text itself,
// where the tree of the generic reader costs tens of times the text.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "transfer/batch_manifest.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_in(void* p) {
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace zelk::transfer;

constexpr std::size_t body_size = 8 * 1024 * 1024;

// Repeats `item` (comma-separated) between `head` and `tail` until the text is about body_size long.
std::string filled(const std::string& head, const std::string& item, const std::string& tail) {
  std::string out = head;
  out.reserve(body_size + item.size() + tail.size());
  bool first = true;
  while (out.size() + item.size() + 1 + tail.size() <= body_size) {
    if (!first) out += ',';
    out += item;
    first = false;
  }
  return out + tail;
}

// Peak bytes held above what was live before, while `read` runs.
template <class F>
std::size_t peak_while(F read) {
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  read();
  return peak_bytes.load() - before;
}

TEST(ManifestMemory, HostileBodiesCostLessThanTheirText) {
  const std::string hex(64, 'a');
  struct row {
    std::string name;
    std::string text;
  };
  const std::vector<row> rows = {
      {"numbers at the top", filled("[", "0", "]")},
      {"numbers in an unknown key", filled(R"({"files":[],"directories":["d"],"x":[)", "0", "]}")},
      {"empty directory names", filled(R"({"files":[],"directories":[)", R"("")", "]}")},
      {"short file arrays", filled(R"({"directories":[],"files":[)", R"(["a",1,""])", "]}")},
      {"file objects", filled(R"({"directories":[],"files":[)", R"({"relative_path":"a","size":1,"sha256":")" + hex + R"("})", "]}")},
      {"deep nesting, repeated", filled(R"({"files":[],"directories":["d"],"x":[)", std::string(120, '[') + std::string(120, ']'), "]}")},
      {"empty objects", filled(R"({"files":[],"directories":["d"],"x":[)", "{}", "]}")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_GT(r.text.size(), body_size - 1024);
    const std::size_t peak = peak_while([&] { (void)read_manifest(r.text); });
    EXPECT_LT(peak, body_size) << "peak " << peak / 1024 << " KiB for " << r.text.size() / 1024 << " KiB of text";
  }
  // The generic tree of one of them, for scale: what the offer route held before.
  const std::size_t tree = peak_while([&] { (void)zelk::json::parse(rows[0].text); });
  EXPECT_GT(tree, 20 * body_size) << "tree peak " << tree / 1024 / 1024 << " MiB";
}

}  // namespace
