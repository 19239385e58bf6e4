#include <cstdio>
#include <cstdlib>

#include "pingolo.h"

int main(int argc, char** argv) {
  int status = run_pingolo(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // A waiting window closed early may leave its worker running; end without
  // running static destructors under its feet.
  std::_Exit(status);
}
