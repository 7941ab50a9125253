// The library's load-time hook. The effect builds nothing at load; it only
// tells the loader that it has no use for per-thread attach and detach calls,
// which the host's render threads would otherwise make on every start and end.
// The loader may decline while the runtime keeps static thread storage in the
// library; nothing of the effect depends on either answer.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
