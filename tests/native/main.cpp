// The native tests' entry: the test program stands in for the loaded
// library, so the load handler's work is done here for its own file, and
// the console helper and the test child lie beside it.
#include <gtest/gtest.h>

#include "native/native.h"

int main(int argc, char** argv) {
    LibraryAttach(os::ModuleOf(reinterpret_cast<const void*>(&main)));
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    LibraryDetach();
    return result;
}
