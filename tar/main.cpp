// quill entry point.
#include <cstdio>
int main() { std::puts("quill: not yet built"); return 1; }
