/*
 * tavbase_win32_internal.h - helpers shared by the Windows files of the base
 * library (tavbase_win32.cpp, tavbase_files_win32.cpp); Windows build only.
 */
#ifndef TAVBASE_WIN32_INTERNAL_H
#define TAVBASE_WIN32_INTERNAL_H

#include <string>

/* errno for the last Win32 error of a file call. */
int tavbase_errno_of_last_error();

#endif
