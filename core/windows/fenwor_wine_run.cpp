// fenwor_wine_run CONFIG_FILE [--id N]: runs one instance of fenwor.dll, loaded by name from the
// program's folder as the app loads it, until the process is ended. The Windows counterpart of
// fenwor-run for the benchmark under Wine.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--id")) {
        std::fprintf(stderr, "usage: fenwor_wine_run CONFIG_FILE [--id N]\n");
        return 2;
    }
    const long id = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (id < 0 || id > 65535) {
        std::fprintf(stderr, "fenwor_wine_run: --id needs a number from 0 to 65535\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fenwor_wine_run: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();

    HMODULE dll = LoadLibraryW(L"fenwor.dll");
    using RunFn = int64_t (*)(uint16_t, const char *);
    const auto run = dll ? reinterpret_cast<RunFn>(GetProcAddress(dll, "fenwor_run_with_config_string")) : nullptr;
    if (!run) {
        std::fprintf(stderr, "fenwor_wine_run: fenwor.dll or its start function not found\n");
        return 1;
    }
    const int64_t rc = run(uint16_t(id), text.str().c_str());
    if (rc != 0) {
        std::fprintf(stderr, "fenwor_wine_run: the core did not start (code %lld)\n", static_cast<long long>(rc));
        return 1;
    }
    return 0;
}
