#include <cstdio>

int main() {
    std::puts("Vantrelo V 1.13 BETA");
    return 0;
}
