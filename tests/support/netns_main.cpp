// main() for test programs that open sockets: the program first re-executes
// itself inside a fresh network namespace (scripts/netns-run), so that every
// test in it reaches nothing but its own loopback interface, whether CTest,
// gtest discovery or a developer starts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (std::getenv("VELQUIN_IN_TEST_NETNS") == nullptr) {
    ::setenv("VELQUIN_IN_TEST_NETNS", "1", 1);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(VELQUIN_NETNS_RUN));
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(VELQUIN_NETNS_RUN, args.data());
    std::perror("cannot enter a test network namespace: " VELQUIN_NETNS_RUN);
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
