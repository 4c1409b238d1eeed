// Compiled against one layer's library with a header of another layer:
// builds only when that layer may see it.
#include PROBE_HEADER

int main() { return 0; }
