/* Stands in for qel.exe in the installer check: prints its name and ends. */
#include <stdio.h>

int main(void)
{
    printf("%s stand-in\n", STAND_IN_NAME);
    return 0;
}
