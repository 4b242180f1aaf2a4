// Stands in for qel-cli.exe in the installer check. Written in C++ with a thread and linked
// against the MinGW runtime DLLs, as the real programs are, so it starts only where those DLLs
// were deployed beside it.
#include <iostream>
#include <string>
#include <thread>

int main()
{
    std::string text;
    std::thread worker([&text] { text = "qel-cli stand-in"; });
    worker.join();
    std::cout << text << std::endl;
    return 0;
}
