// Holds every test program to its declaration of threads. A program whose
// source carries the line "// test-traits: threads" is built and run by the
// thread-sanitizer configuration (tests/CMakeLists.txt reads the line, and
// CTest tells the program through KORVEL_TEST_THREADS, 1 or 0). This file
// counts the threads the program starts, by standing in for
// pthread_create, and fails an undeclared program that started any, so
// that no program that starts threads is left out of that configuration.
// The sanitizers have their own pthread_create, so there the count is
// left to them and nothing is checked; the release and debug suites check.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZED 1
#endif

#if !defined(KORVEL_SANITIZED)

namespace {

std::atomic<unsigned> g_started{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class ThreadDeclaration final : public ::testing::Environment {
 public:
  void TearDown() override {
    const unsigned started = g_started.load();
    if (started > 0) {
      ADD_FAILURE() << "this program started " << started
                    << " thread(s) but its source does not declare it: add the line "
                       "\"// test-traits: threads\" so that the thread sanitizer runs it";
    }
  }
};

// Registered only where CTest says the program's source does not declare
// threads; a program run by hand is not checked.
const bool g_registered = [] {
  const char* declared = std::getenv("KORVEL_TEST_THREADS");
  if (declared != nullptr && std::string_view(declared) == "0") {
    ::testing::AddGlobalTestEnvironment(new ThreadDeclaration);
  }
  return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_started.fetch_add(1);
  return real(thread, attributes, start, argument);
}

#endif
