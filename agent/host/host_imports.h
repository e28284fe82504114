/*
 * host_imports.h - which DLLs a Windows module needs that cannot be found,
 * so that "Module not found (126)" can name them (host_imports_win32.cpp).
 */
#ifndef CLT_HOST_IMPORTS_H
#define CLT_HOST_IMPORTS_H

#include <stddef.h>

#include <string>
#include <vector>

/* The DLL names in the import table of the PE image IMAGE (the file's
 * bytes), in their order; empty when it is no PE32+ image or has none.
 * Every offset is checked against the image. */
std::vector<std::string> pe_import_names(const std::string &image);

/* The DLLs that MODULE_PATH imports, directly or through DLLs beside it
 * (at most a few levels), that are neither beside it nor on the system's
 * search path. */
std::vector<std::string> missing_imports(const std::string &module_path);

#endif
