/* A dummy window program for the Wine tests: one real top-level window and a message loop, as
   the client's dummies have. Runs until its window is closed or the process is ended. */
#include <stdio.h>
#include <windows.h>

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)previous;
  (void)command_line;
  (void)show;
  WNDCLASSW window_class = {0};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"Qu4rnDummyWindow";
  if (!RegisterClassW(&window_class)) return 1;
  /* The first window of a cold prefix waits for Wine's desktop process, which may not make it in
     time on a loaded machine: try again for a while, and say so when it never works. */
  HWND window = NULL;
  for (int attempt = 0; window == NULL && attempt < 30; ++attempt) {
    if (attempt > 0) Sleep(1000);
    window = CreateWindowExW(0, L"Qu4rnDummyWindow", L"Qu4rn Test Dummy", WS_OVERLAPPEDWINDOW,
                             CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, NULL, NULL, instance, NULL);
  }
  if (window == NULL) {
    fprintf(stderr, "dummy window: CreateWindowExW failed: error %lu\n", GetLastError());
    return 2;
  }
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
