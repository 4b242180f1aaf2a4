// Reads freed memory on purpose: under AddressSanitizer this must end with its report. A build
// or a run without the sanitizer exits 0 without one, which fails the test that runs it.
#include <cstdio>

int main()
{
    int *volatile value = new int(7);
    delete value;
    std::printf("read after free: %d\n", *value);
    return 0;
}
