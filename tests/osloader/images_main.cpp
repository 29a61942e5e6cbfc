// The ctest set-up step: builds the OS loader tests' disk images into the directory named on the
// command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "tests/osloader/loader_disks.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <image directory>\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    setenv("OSLOADER_TEST_IMAGES", argv[1], 1);
    osloader_test::BuildDisks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
