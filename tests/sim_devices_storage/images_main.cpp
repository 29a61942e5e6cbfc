// Builds every test disk into the directory given as the only argument (the ctest set-up step
// of the storage tests), one thread per disk.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "tests/sim_devices_storage/images.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::remove_all(argv[1]);
  std::filesystem::create_directories(argv[1]);
  for (const auto& tool : disk_image::MissingTools()) std::fprintf(stderr, "missing tool: %s\n", tool.c_str());
  std::vector<std::thread> threads;
  std::vector<std::string> errors(storage_test::DiskNames().size());
  size_t i = 0;
  for (const auto& name : storage_test::DiskNames()) {
    threads.emplace_back([&, name, i] {
      try {
        std::string path = std::string(argv[1]) + "/" + name + ".img";
        std::string scratch = path + ".build";
        disk_image::BuildDisk(storage_test::DiskSpecOf(name), scratch);
        std::filesystem::rename(scratch, path);
      } catch (const std::exception& e) {
        errors[i] = name + ": " + e.what();
      }
    });
    ++i;
  }
  for (auto& t : threads) t.join();
  int rc = 0;
  for (const auto& e : errors)
    if (!e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      rc = 1;
    }
  return rc;
}
