// The fuzz targets' assertion: a broken property prints what broke and aborts, which libFuzzer reports as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk::fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelk::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::zelk::fuzz::property_broken(#condition, __FILE__, __LINE__))
