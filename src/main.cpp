#include <cstdio>
int main() { std::puts("kiv"); return 0; }
