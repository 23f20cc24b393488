// The load handler of trovik.dll. The system calls it for one notification
// at a time; the reserved argument is not looked at, so an unload at the
// process's end and one during the process are handled alike.
#include "native/native.h"

namespace {

constexpr unsigned long dllProcessDetach = 0;
constexpr unsigned long dllProcessAttach = 1;

}  // namespace

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* /*reserved*/) {
    if (reason == dllProcessAttach) LibraryAttach(instance);
    if (reason == dllProcessDetach) LibraryDetach();
    return 1;  // thread attach and detach change nothing; a load never fails
}
