// The ctest set-up step: builds the OS loader tests' disk images into the directory named on the
// command line.
#include "tests/osloader/loader_disks.h"
#include "tests/scenarios/image_setup_main.h"

int main(int argc, char** argv) {
  return scenario::ImageSetupMain(argc, argv, "OSLOADER_TEST_IMAGES", osloader_test::BuildDisks);
}
