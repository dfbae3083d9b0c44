// wren entry point: everything happens in wren_main (cmdline.cpp).
#include <csignal>

#include "wren.h"

int main(int argc, char **argv) {
  // Past a file-size limit a write fails with EFBIG and is reported like
  // any other write error, instead of the signal ending the run half way.
  std::signal(SIGXFSZ, SIG_IGN);
  return wren_main(argc, argv);
}
