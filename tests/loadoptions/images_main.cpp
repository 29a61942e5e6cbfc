// The ctest set-up step: builds the load option tests' disk images into the directory named
// on the command line.
#include "tests/loadoptions/disks.h"
#include "tests/scenarios/image_setup_main.h"

int main(int argc, char** argv) {
  return scenario::ImageSetupMain(argc, argv, "LOADOPTIONS_TEST_IMAGES", loadopt_test::BuildDisks);
}
