// The load handler of libtrovik.so: the ELF constructor and destructor give
// the library its process attach and detach.
#include <dlfcn.h>

#include "native/native.h"

// Called once by the platform layer before it starts its first thread: from
// then on the module stays mapped until the process ends, whatever dlclose
// comes later, so no exit monitor ever runs code of an unloaded library.
// dlopen with RTLD_NOLOAD finds the module already loaded and RTLD_NODELETE
// pins it; the handle is never closed, on purpose.
extern "C" void TrovikPinModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&TrovikPinModule), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

namespace {

__attribute__((constructor)) void TrovikLoad() {
    LibraryAttach(os::ModuleOf(reinterpret_cast<const void*>(&TrovikLoad)));
    os::SetUpEventNamespace();  // the event files of dead processes go now
}

__attribute__((destructor)) void TrovikUnload() { LibraryDetach(); }

}  // namespace
