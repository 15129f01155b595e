// The bound on malloc arenas set at load: threads that allocate side by side
// share at most kMallocArenaMax arenas, and a bound chosen in the
// environment is left to glibc.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kavlo/desktop/malloc_arenas.hpp"

namespace {

// The arenas malloc has made so far (the <heap nr=...> entries of its report).
int arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (std::string s(text, size); s.find("<heap nr=") != std::string::npos; ++n) s.erase(0, s.find("<heap nr=") + 9);
  std::free(text);
  return n;
}

// Sets the bound, then has 16 threads allocate at once; exits with the
// number of arenas (capped at 100), or 200 when the bound was not set.
[[noreturn]] void allocate_side_by_side() {
  if (!kavlo::desktop::bound_malloc_arenas()) std::_Exit(200);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&ready] {
      ready.fetch_add(1);
      while (ready.load() < 16) std::this_thread::yield();
      std::vector<void*> blocks;
      for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(4096 + i));
      for (void* b : blocks) std::free(b);
    });
  for (auto& th : threads) th.join();
  std::_Exit(std::min(arena_count(), 100));
}

TEST(MallocArenas, ThreadsShareTheBoundedArenas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("MALLOC_ARENA_MAX");
  EXPECT_EXIT(allocate_side_by_side(), ::testing::ExitedWithCode(kavlo::desktop::kMallocArenaMax), "");
}

TEST(MallocArenas, ABoundFromTheEnvironmentIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("MALLOC_ARENA_MAX", "3", 1);
  EXPECT_EXIT(allocate_side_by_side(), ::testing::ExitedWithCode(200), "");
  unsetenv("MALLOC_ARENA_MAX");
}

}  // namespace
