/*
 * sleeper.cpp - clt_sleeper.exe MS: a process that does nothing for MS
 * milliseconds, for the tests that need a child process to look at.
 */
#include <stdlib.h>
#include <windows.h>

int main(int argc, char **argv)
{
    Sleep(argc > 1 ? (DWORD)strtoul(argv[1], nullptr, 10) : 60000);
    return 0;
}
