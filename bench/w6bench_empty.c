/* A shared object with one function and nothing else: what loading any module costs. */
__attribute__((visibility("default"))) int w6bench_empty(void) {
    return 0;
}
