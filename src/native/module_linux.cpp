// The load handler of libtrovik.so: the ELF constructor and destructor give
// the library its process attach and detach.
#include "native/native.h"

namespace {

__attribute__((constructor)) void TrovikLoad() {
    LibraryAttach(os::ModuleOf(reinterpret_cast<const void*>(&TrovikLoad)));
}

__attribute__((destructor)) void TrovikUnload() { LibraryDetach(); }

}  // namespace
