// The ctest set-up step: builds the load option tests' disk images into the directory named
// on the command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "tests/loadoptions/disks.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <image directory>\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    setenv("LOADOPTIONS_TEST_IMAGES", argv[1], 1);
    loadopt_test::BuildDisks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
