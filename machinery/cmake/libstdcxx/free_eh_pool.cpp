// Frees the statically linked libstdc++'s emergency exception buffer when the
// library is unloaded.
//
// libstdc++ allocates that buffer (about 70 KiB, from malloc) when it is
// loaded, so that an exception can still be thrown when memory runs out, and
// never frees it: in a program that is harmless, but a library that carries
// its own libstdc++ would leak it on every unload and reload. This gives it
// back at unload, nothing more.
#include <cstddef>  // defines __GLIBCXX__ when the C++ runtime is libstdc++

#if defined(__GLIBCXX__)

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++'s own clean-up of that buffer
}

namespace {
__attribute__((destructor)) void extlib_free_eh_pool() { __gnu_cxx::__freeres(); }
}  // namespace

#endif
