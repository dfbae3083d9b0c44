// wren entry point.
#include <cstdio>
int main() { std::puts("wren: not yet built"); return 1; }
