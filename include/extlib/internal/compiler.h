// The helpers' compiler- and target-dependent markers, in one place: which
// functions are forced inline or kept out of line, what AddressSanitizer
// checks, which kernels this target has, and where export descriptions go.
// Mechanism only: an export never names these.
#pragma once

// Forces a kernel function inline into its caller. The AVX2 kernel's
// templates must end up inside copy_words_avx2, the one function with
// the AVX2 target, so that the AVX2 helpers can inline into them too:
// `flatten` alone inlines only one level in clang, which then calls the
// helpers for every block, passing vectors through memory. (The AVX2 helpers
// themselves cannot be forced: clang rejects a forced AVX2 function in a
// caller without the AVX2 target, as each template is before it is inlined.)
// The short-text path is forced inline too: clang leaves it out of line,
// which costs a call and a returned string's copy on every text.
#if defined(__GNUC__)
#define EXTLIB_INTERNAL_INLINE __attribute__((always_inline)) inline
#else
#define EXTLIB_INTERNAL_INLINE inline
#endif

// Keeps a function out of line, so that each export holds only a call to it;
// EXTLIB_INTERNAL_COLD also moves it out of the hot code.
#if defined(__GNUC__)
#define EXTLIB_INTERNAL_NOINLINE __attribute__((noinline))
#define EXTLIB_INTERNAL_COLD __attribute__((noinline, cold))
#else
#define EXTLIB_INTERNAL_NOINLINE
#define EXTLIB_INTERNAL_COLD
#endif

// Whether AddressSanitizer instruments this code.
#if defined(__SANITIZE_ADDRESS__)
#define EXTLIB_INTERNAL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXTLIB_INTERNAL_ADDRESS_SANITIZER 1
#endif
#endif

// Marks the one function that loads a head block, which may reach past the
// end of the host's buffer (see internal/guest_text.h): AddressSanitizer
// does not check its loads, and check_text_words checks the text's words
// instead.
#if defined(EXTLIB_INTERNAL_ADDRESS_SANITIZER)
#define EXTLIB_INTERNAL_HEAD_LOAD __attribute__((no_sanitize_address))
#else
#define EXTLIB_INTERNAL_HEAD_LOAD
#endif

// Whether the text kernels have an AVX2 form, chosen at run time: x86-64
// with a compiler that can target AVX2 in one function.
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define EXTLIB_INTERNAL_HAS_AVX2_KERNEL 1
#endif

// Where the export descriptions go in an object file: a section the linker
// never sees, since only the describing compile emits it.
#if defined(__APPLE__)
#define EXTLIB_INTERNAL_DESCRIPTION_SECTION "__DATA,__extlib_exports"
#else
#define EXTLIB_INTERNAL_DESCRIPTION_SECTION ".extlib_exports"
#endif
