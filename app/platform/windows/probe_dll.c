/* A library that does nothing: the Wine test plants it in the current folder to see whether a
   load by name still finds it there. */
__declspec(dllexport) int qel_probe(void)
{
    return 42;
}
