/*
 * DLL source whose functions and exported counter_ptr variable supply the exports the realworld
 * test looks up.
 */
#include <windows.h>
__declspec(dllexport) int add_numbers(int a, int b) { return a + b; }
int mul_numbers(int a, int b) { return a * b; }
int hidden_ordinal(int a) { return a * 3; }
static int counter;
int *counter_ptr = &counter;
BOOL WINAPI DllMain(HINSTANCE h, DWORD r, LPVOID p) { return TRUE; }
