// The few runtime symbols the compiler may reference in a freestanding DLL.
// (Linked into qx.dll only; test programs get them from libstdc++.)

// An abstract interface's table holds this in its pure slots; no object of the
// library is ever called through such a table.
extern "C" void __cxa_pure_virtual() {
    for (;;) {
    }
}
