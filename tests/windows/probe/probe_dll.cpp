/*
 * probe_dll.cpp - a DLL with one known export, for the module-loading
 * tests of the Windows platform: clt_probe_answer returns 42.
 */
extern "C" __declspec(dllexport) int clt_probe_answer(void)
{
    return 42;
}
