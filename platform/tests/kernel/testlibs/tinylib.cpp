// Smallest test library: one export, no DllMain (the benchmark loads it).
extern "C" __attribute__((visibility("default"))) int Tiny_Answer() {
    return 42;
}
