// The body of a ctest set-up step that builds a test area's disk images into the directory named
// on its command line; the area's builder finds that directory through the environment
// variable `env`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace scenario {

template <class Build>
int ImageSetupMain(int argc, char** argv, const char* env, Build build) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <image directory>\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    setenv(env, argv[1], 1);
    build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace scenario
