// wren entry point: everything happens in wren_main (cmdline.cpp).
#include "wren.h"

int main(int argc, char **argv) { return wren_main(argc, argv); }
