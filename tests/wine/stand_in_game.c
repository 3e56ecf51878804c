/* A stand-in for a game under Wine: `Qu4rnGame.exe THREADS MILLISECONDS [named]` starts THREADS
   worker threads, each of which first names itself "Worker N" through SetThreadDescription when
   "named" is given (as engines do, and Wine hands the name on to the kernel), then runs for
   MILLISECONDS and ends. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef HRESULT(WINAPI* SetThreadDescriptionFunction)(HANDLE, PCWSTR);

static SetThreadDescriptionFunction set_thread_description;
static HANDLE stop;

static DWORD WINAPI worker(void* argument) {
  const int number = (int)(INT_PTR)argument;
  if (set_thread_description != NULL) {
    WCHAR name[32];
    _snwprintf(name, 32, L"Worker %d", number);
    name[31] = L'\0';
    set_thread_description(GetCurrentThread(), name);
  }
  WaitForSingleObject(stop, INFINITE);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: Qu4rnGame.exe THREADS MILLISECONDS [named]\n");
    return 2;
  }
  const int threads = atoi(argv[1]);
  const DWORD milliseconds = (DWORD)strtoul(argv[2], NULL, 10);
  if (argc > 3 && strcmp(argv[3], "named") == 0) {
    /* Looked up at run time: older MinGW headers do not declare it. */
    set_thread_description = (SetThreadDescriptionFunction)(void (*)(void))GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    if (set_thread_description == NULL) return 3;
  }
  stop = CreateEventW(NULL, TRUE, FALSE, NULL);
  HANDLE* handles = calloc((size_t)(threads > 0 ? threads : 1), sizeof(HANDLE));
  for (int i = 0; i < threads; ++i) {
    handles[i] = CreateThread(NULL, 0, worker, (void*)(INT_PTR)(i + 1), 0, NULL);
    if (handles[i] == NULL) return 4;
  }
  Sleep(milliseconds);
  SetEvent(stop);
  if (threads > 0) WaitForMultipleObjects((DWORD)threads, handles, TRUE, INFINITE);
  return 0;
}
