/*
 * Performs one launcher run; the status is 0 whenever Run returns.
 */
#include "orlim/launcher.h"

int main(int argc, char** argv) {
  orlim::Launcher(orlim::LaunchEnv::FromProcess(argc, argv)).Run();
  return 0;
}
