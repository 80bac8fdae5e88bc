/*
 * Test executable: imports add_numbers and hidden_ordinal from the sample DLL and four kernel32
 * functions, and registers a TLS callback whose hit count joins its exit value.
 */
#include <windows.h>
int add_numbers(int, int);
int hidden_ordinal(int);
static int tls_hits;
static void NTAPI on_tls(PVOID h, DWORD reason, PVOID r) { tls_hits++; }
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK tls_cb = on_tls;
int main(void) {
  HANDLE f = CreateFileW(L"x", GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
  Sleep(GetTickCount() % 2);
  CloseHandle(f);
  return add_numbers(1, 2) + hidden_ordinal(3) + tls_hits;
}
