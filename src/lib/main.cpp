// Process entry of Orbekhost Manager.
#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>

// Every window has closed and the run time has stopped. Sessions that are still winding down end with the
// process; exit handlers would tear libraries down under them.
int main(int argc, char** argv) {
  int status = ob::run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
