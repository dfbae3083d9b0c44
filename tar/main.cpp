// quill: the tar-style archiver.  Everything but the entry point lives in
// quill_core so that tests can drive it.
#include "quill.h"

int main(int argc, char **argv) { return quill_main(argc, argv); }
