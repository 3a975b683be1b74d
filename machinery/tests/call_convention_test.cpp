// The guest's (o32) calling convention as the helpers implement it: where
// `_arg` and `_call` find each argument, how `_arg` converts a word, and
// where `_return` leaves each kind of result.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extlib/lib_velkor.h"
#include "guest_arguments.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"

namespace {

using velkor_host::GuestMemory;
using velkor_host::sign_extended;

// Copies the object's bytes instead of converting the value, so a float keeps its bit pattern
// (1.5f gives 0x3FC00000). `bits` starts at zero because a narrower T fills just part of it: on a
// little-endian host int -10 becomes 0xFFFFFFF6 with a zero upper half, not a sign-extended 64-bit
// number. T must be at most eight bytes.
template <typename T>
uint64_t bits_of(T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

// Where a table says an argument is.
struct Location {
    // The single and double kinds name the same register but compare different widths: the low 32
    // bits for a single, all 64 for a double.
    enum Kind { kWord, kText, kPair, kF12Single, kF12Double, kF14Single, kF14Double, kRdram };
    Kind kind;
    // Counts argument words from 0 across r4-r7 and then the stack, so 4 is the first word beyond
    // the registers. The f12, f14 and rdram kinds leave it at 0 and do not use it.
    int word = 0;
};
Location W(int k) { return {Location::kWord, k}; }     // a word's 32 bits
Location Text(int k) { return {Location::kText, k}; }  // the text a word points to
Location P(int k) { return {Location::kPair, k}; }     // words k (high) and k + 1
const Location F12s{Location::kF12Single};
const Location F12d{Location::kF12Double};
const Location F14s{Location::kF14Single};
const Location F14d{Location::kF14Double};
const Location Rdram{Location::kRdram};

// What a recording function saw of one argument.
struct Seen {
    // A string argument fills `text` and leaves `bits` at 0; any other argument does the reverse.
    // Comparing both members therefore tells a text from the bare address of that text.
    uint64_t bits = 0;
    std::string text;
    bool operator==(const Seen& other) const { return bits == other.bits && text == other.text; }
};
// GoogleTest finds this operator by argument-dependent lookup and uses it to show both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << std::hex << "0x" << seen.bits << " \"" << seen.text << '"';
}

// Globals, because `record` is handed to `_call` as a template argument: it is a plain function
// with no object to carry what it saw.
std::vector<Seen> g_seen;
int g_calls = 0;

Seen seen(const std::string& text) { return {0, text}; }
// Being a non-template, this is preferred over the generic overload for a uint8_t*. It keeps the
// host address, so the comparison shows that the very same memory pointer was passed on.
Seen seen(uint8_t* rdram) { return {reinterpret_cast<uintptr_t>(rdram), ""}; }
// More specialized than the generic overload below, so guest pointers come here. Narrowing the
// address to 32 bits lets it compare equal to the zero-extended word that `expected` builds.
template <typename T>
Seen seen(guest_ptr<T> pointer) {
    return {static_cast<uint32_t>(pointer.address), ""};
}
template <typename T>
Seen seen(T value) {
    return {bits_of(value), ""};
}

// The braced list replaces the previous contents and evaluates the pack left to right, so
// g_seen[i] is argument i. With no arguments g_seen ends up empty, and g_calls is then the sole
// sign that the call took place.
template <typename... Args>
void record(Args... args) {
    g_seen = {seen(args)...};
    ++g_calls;
}

// Every place an argument can be, each holding a value of its own: r4-r7
// (with high halves that must play no part), f12-f15, and 16 stack words,
// the first four of which (the caller's reserve for words 0-3) must not be
// read. Each argument word holds the guest address of a text naming it.
class Convention : public ::testing::Test {
 protected:
    // Halfway into the 0x10000 bytes of memory. The 16 stack words take 64 bytes from here, while
    // the texts lie between offsets 0x100 and 0x1100, so neither overwrites the other.
    static constexpr uint32_t kSp = velkor_guest_memory_base + 0x8000;

    // Gives each word a distinct address, 0x100 apart so that the texts cannot overlap, and
    // shifted by k % 4 so that texts start at every byte alignment. For example, word(5) is the
    // base plus 0x601.
    static uint32_t word(int k) { return velkor_guest_memory_base + 0x100 * (k + 1) + k % 4; }
    static std::string text(int k) { return "word " + std::to_string(k); }

    Convention() : memory_(0x10000), ctx_(filled_record()) {
        gpr* registers[] = {&ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7};
        for (int k = 0; k < 16; ++k) {
            memory_.write_text(word(k), text(k));
            const uint32_t value = k < 4 ? 0xBAD00000u + k : word(k);  // the reserve: never read
            // Stack word k lies at sp + 4 * k with the reserve counted in, which puts word 4 at sp
            // + 16. The reserve's values differ from those in r4-r7, so taking an argument from
            // there instead of its register fails the comparison.
            memory_.write_word(kSp + 4 * k, value);
            if (k < 4) {
                *registers[k] = (uint64_t{0x5A5A0000u + k} << 32) | word(k);
            }
        }
        ctx_.r29 = sign_extended(kSp);
        // All four registers differ, and so do the two halves of each. Reading f13 where f14 is
        // due, or the high half where a single belongs, thus gives bits that match no expected
        // value.
        ctx_.f12.u64 = 0x3FF1212112121212ull;
        ctx_.f13.u64 = 0x3FF1313113131313ull;
        ctx_.f14.u64 = 0x3FF1414114141414ull;
        ctx_.f15.u64 = 0x3FF1515115151515ull;
    }

    // Turns a table entry into what `record` should have stored, computed from the fixture's
    // current registers and addresses. P(2), for instance, is word(2) in the upper half and
    // word(3) in the lower, as r6 and r7 hold them. Singles come out zero-extended, the same form
    // `bits_of` gives a float.
    Seen expected(const Location& where) const {
        switch (where.kind) {
            case Location::kWord:
                return {word(where.word), ""};
            case Location::kText:
                return {0, text(where.word)};
            case Location::kPair:
                return {uint64_t{word(where.word)} << 32 | word(where.word + 1), ""};
            case Location::kF12Single:
                return {ctx_.f12.u32l, ""};
            case Location::kF12Double:
                return {ctx_.f12.u64, ""};
            case Location::kF14Single:
                return {ctx_.f14.u32l, ""};
            case Location::kF14Double:
                return {ctx_.f14.u64, ""};
            case Location::kRdram:
                return seen(memory_.rdram());
        }
        // Reached only if `kind` holds none of the enumerators, since every case above returns.
        return {};
    }

    GuestMemory memory_;
    velkor_context ctx_;
};

// Runs each signature against the same filled record. The expected locations are worked out by
// hand in the table, so a change to the rules in `_arg` or `_call` shows up as a named signature
// and argument index.
TEST_F(Convention, CallFindsEveryArgumentWhereTheTableSays) {
    struct Case {
        const char* signature;
        velkor_export_function call;
        std::vector<Location> expected;
    };
    // Take "double, int, double": the first double is in f12 and uses up words 0-1, the int is
    // word 2, and the last double, now behind an integer, needs an even-numbered pair, so word 3
    // is skipped and it takes words 4-5. Registers consume word positions too: in "double, float,
    // float" the third argument is word 3, because f12 covered words 0-1 and f14 covered word 2.
    const Case cases[] = {
        {"()", _call<record<>>, {}},
        {"int", _call<record<int>>, {W(0)}},
        {"int x4: r4-r7", _call<record<int, int, int, int>>, {W(0), W(1), W(2), W(3)}},
        {"int x7: words 4-6 on the stack",
         _call<record<int, int, int, int, int, int, int>>,
         {W(0), W(1), W(2), W(3), W(4), W(5), W(6)}},
        {"string, float, int", _call<record<std::string, float, int>>, {Text(0), W(1), W(2)}},
        {"const string&, string x4",
         _call<record<const std::string&, std::string, std::string, std::string, std::string>>,
         {Text(0), Text(1), Text(2), Text(3), Text(4)}},
        // The first two floating-point arguments, while only such precede them.
        {"float, float", _call<record<float, float>>, {F12s, F14s}},
        {"float, float, float", _call<record<float, float, float>>, {F12s, F14s, W(2)}},
        {"float x5",
         _call<record<float, float, float, float, float>>,
         {F12s, F14s, W(2), W(3), W(4)}},
        {"double, double", _call<record<double, double>>, {F12d, F14d}},
        {"double, double, double", _call<record<double, double, double>>, {F12d, F14d, P(4)}},
        {"float, double", _call<record<float, double>>, {F12s, F14d}},
        {"double, float", _call<record<double, float>>, {F12d, F14s}},
        {"double, float, float", _call<record<double, float, float>>, {F12d, F14s, W(3)}},
        {"float, float, double", _call<record<float, float, double>>, {F12s, F14s, P(2)}},
        {"float, int", _call<record<float, int>>, {F12s, W(1)}},
        {"float, int, float", _call<record<float, int, float>>, {F12s, W(1), W(2)}},
        {"double, int, double", _call<record<double, int, double>>, {F12d, W(2), P(4)}},
        {"float, string, double", _call<record<float, std::string, double>>, {F12s, Text(1), P(2)}},
        // Once an integer comes first, floats travel as bits in words.
        {"int, float", _call<record<int, float>>, {W(0), W(1)}},
        {"int, double", _call<record<int, double>>, {W(0), P(2)}},
        {"int, double, int", _call<record<int, double, int>>, {W(0), P(2), W(4)}},
        {"int, float, float, float, float",
         _call<record<int, float, float, float, float>>,
         {W(0), W(1), W(2), W(3), W(4)}},
        // 64-bit integers: aligned pairs, high word first.
        {"int64", _call<record<int64_t>>, {P(0)}},
        {"uint64, int", _call<record<uint64_t, int>>, {P(0), W(2)}},
        {"int, int64", _call<record<int, int64_t>>, {W(0), P(2)}},
        {"int, int, int, int64", _call<record<int, int, int, int64_t>>, {W(0), W(1), W(2), P(4)}},
        {"int, int64, int, int64",
         _call<record<int, int64_t, int, int64_t>>,
         {W(0), P(2), W(4), P(6)}},
        {"int x5, double",
         _call<record<int, int, int, int, int, double>>,
         {W(0), W(1), W(2), W(3), W(4), P(6)}},
        {"double, int64", _call<record<double, int64_t>>, {F12d, P(2)}},
        {"float, int64", _call<record<float, int64_t>>, {F12s, P(2)}},
        // A guest pointer is its word, kept a guest address.
        {"guest_ptr<int16_t>, float, guest_ptr<const char>",
         _call<record<guest_ptr<int16_t>, float, guest_ptr<const char>>>,
         {W(0), W(1), W(2)}},
        {"float, guest_ptr<void>", _call<record<float, guest_ptr<void>>>, {F12s, W(1)}},
        // rdram takes no word and is no argument.
        {"rdram", _call<record<uint8_t*>>, {Rdram}},
        {"rdram, float, int", _call<record<uint8_t*, float, int>>, {Rdram, F12s, W(1)}},
        {"int, rdram, int", _call<record<int, uint8_t*, int>>, {W(0), Rdram, W(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        // Kept for the comparison after the call, which also ensures that the next case starts
        // from the same registers.
        const velkor_context before = ctx_;
        // Both are reset so that a call that never reaches `record` cannot pass on the previous
        // case's results.
        g_seen.clear();
        g_calls = 0;
        c.call(memory_.rdram(), &ctx_);
        ASSERT_EQ(g_calls, 1);
        // An ASSERT, because the loop below indexes g_seen by the expected count; a shorter vector
        // would be read past its end.
        ASSERT_EQ(g_seen.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(g_seen[i], expected(c.expected[i])) << "argument " << i;
        }
        // A void function leaves the record as it was.
        EXPECT_EQ(std::memcmp(&before, &ctx_, sizeof ctx_), 0);
    }
}

// Covers the edges of each region: words 0 and 3 are the first and last register, 4 and 15 the
// first and last filled stack word. One pair comes from r6 and r7, the other from the stack at sp
// + 24. The extra parentheses keep the comma in the template arguments from splitting the macro's
// arguments.
TEST_F(Convention, ArgReadsRegisterAndStackWords) {
    EXPECT_EQ((_arg<0, uint32_t>(memory_.rdram(), &ctx_)), word(0));
    EXPECT_EQ((_arg<3, uint32_t>(memory_.rdram(), &ctx_)), word(3));
    EXPECT_EQ((_arg<4, uint32_t>(memory_.rdram(), &ctx_)), word(4));
    EXPECT_EQ((_arg<15, uint32_t>(memory_.rdram(), &ctx_)), word(15));
    EXPECT_EQ((_arg<2, uint64_t>(memory_.rdram(), &ctx_)), uint64_t{word(2)} << 32 | word(3));
    EXPECT_EQ((_arg<6, uint64_t>(memory_.rdram(), &ctx_)), uint64_t{word(6)} << 32 | word(7));
    EXPECT_EQ(_arg_string<5>(memory_.rdram(), &ctx_), text(5));
    // Only the low half of r29 is the stack pointer.
    ctx_.r29 = 0x1234567800000000ull | kSp;
    // Word 4 is used because it is found through r29; a word in r4-r7 would read the same whatever
    // the stack pointer held.
    EXPECT_EQ((_arg<4, uint32_t>(memory_.rdram(), &ctx_)), word(4));
}

// The memory pointer can be null here because words 0 to 3 come from registers, so no guest memory
// is touched.
TEST(Arg, ConvertsTheWordToEachWordType) {
    velkor_context ctx = filled_record();
    // Changes the one shared record and returns its address, so each expectation must use it
    // before the next call. The 0xC3C3C3C3 upper half would show in the result if it were not
    // dropped.
    const auto with_r4 = [&](uint32_t word) {
        ctx.r4 = 0xC3C3C3C300000000ull | word;
        return &ctx;
    };
    EXPECT_EQ((_arg<0, int>(nullptr, with_r4(0xFFFFFF80u))), -128);
    EXPECT_EQ((_arg<0, int>(nullptr, with_r4(0x7FFFFFFFu))), 0x7FFFFFFF);
    EXPECT_EQ((_arg<0, unsigned>(nullptr, with_r4(0xFFFFFF80u))), 0xFFFFFF80u);
    EXPECT_EQ((_arg<0, int16_t>(nullptr, with_r4(0xFFFFFF80u))), -128);
    EXPECT_EQ((_arg<0, uint16_t>(nullptr, with_r4(0xFFFFFF80u))), 0xFF80u);
    EXPECT_EQ((_arg<0, int8_t>(nullptr, with_r4(0xFFFFFF80u))), -128);
    EXPECT_EQ((_arg<0, uint8_t>(nullptr, with_r4(0xFFFFFF80u))), 0x80u);
    EXPECT_EQ((_arg<0, uint8_t>(nullptr, with_r4(0x00000100u))), 0u);  // the low-order bits
    EXPECT_EQ((_arg<0, int32_t>(nullptr, with_r4(0x80000004u))), INT32_MIN + 4);  // a guest pointer
    EXPECT_FALSE((_arg<0, bool>(nullptr, with_r4(0))));
    EXPECT_TRUE((_arg<0, bool>(nullptr, with_r4(1))));
    // The low byte of 0x100 is zero, so this separates testing the whole word from cutting it to a
    // byte first, which would give false.
    EXPECT_TRUE((_arg<0, bool>(nullptr, with_r4(0x100))));  // any nonzero word
    // The low halves join as 0xFFFFFFFF'FFFFFFFE, which is -2; the upper halves of both registers
    // must drop out.
    ctx.r6 = 0xC3C3C3C3FFFFFFFFull;
    ctx.r7 = 0xC3C3C3C3FFFFFFFEull;
    EXPECT_EQ((_arg<2, int64_t>(nullptr, &ctx)), -2);
}

// What a store by _return changed in a filled record, whose r2 has its top
// bit and bits in both halves set: a result must replace all 64 bits.
struct Result {
    // f0 is kept as all 64 bits so that a single-precision result also shows whether the other
    // half was left alone.
    gpr r2, r3;
    uint64_t f0;
};

// Starts from a fresh record each time, so no case sees an earlier result. The parameter is a
// plain function pointer, which the table's lambdas convert to because they capture nothing.
Result stored(void (*store)(velkor_context*)) {
    velkor_context ctx = filled_record();
    store(&ctx);
    return {ctx.r2, ctx.r3, ctx.f0.u64};
}

TEST(Return, StoresEachResultTypeWhereTheGuestExpectsIt) {
    constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ull;
    const uint64_t one_and_a_half_f = 0xA5A5A5A5'3FC00000ull;  // f0.fh untouched
    struct Case {
        const char* what;
        void (*store)(velkor_context*);
        Result expected;
    };
    // 32-bit results are sign-extended whatever their type: unsigned 0x80000000 becomes
    // 0xFFFFFFFF80000000. Narrower types widen to 32 bits by their own sign first, so uint16
    // 0xFFFF stays 0xFFFF while int16 -300 fills the upper bits with ones. A 64-bit result is
    // split and each half sign-extended by itself: 0x1FFFFFFFF leaves 1 in r2 and all ones in r3.
    const Case cases[] = {
        {"int 0", [](velkor_context* c) { _return(c, 0); }, {0, kUntouched, kUntouched}},
        {"int -1", [](velkor_context* c) { _return(c, -1); }, {~0ull, kUntouched, kUntouched}},
        {"int 1", [](velkor_context* c) { _return(c, 1); }, {1, kUntouched, kUntouched}},
        {"int 0x7FFFFFFF",
         [](velkor_context* c) { _return(c, 0x7FFFFFFF); },
         {0x7FFFFFFFull, kUntouched, kUntouched}},
        {"int INT32_MIN",
         [](velkor_context* c) { _return(c, INT32_MIN); },
         {0xFFFFFFFF80000000ull, kUntouched, kUntouched}},
        {"unsigned 0x80000000",
         [](velkor_context* c) { _return(c, 0x80000000u); },
         {0xFFFFFFFF80000000ull, kUntouched, kUntouched}},
        {"unsigned 0x7FFFFFFF",
         [](velkor_context* c) { _return(c, 0x7FFFFFFFu); },
         {0x7FFFFFFFull, kUntouched, kUntouched}},
        {"int8 -1",
         [](velkor_context* c) { _return(c, int8_t{-1}); },
         {~0ull, kUntouched, kUntouched}},
        {"uint8 200",
         [](velkor_context* c) { _return(c, uint8_t{200}); },
         {200, kUntouched, kUntouched}},
        {"int16 -300",
         [](velkor_context* c) { _return(c, int16_t{-300}); },
         {static_cast<uint64_t>(-300), kUntouched, kUntouched}},
        {"uint16 0xFFFF",
         [](velkor_context* c) { _return(c, uint16_t{0xFFFF}); },
         {0xFFFF, kUntouched, kUntouched}},
        {"bool true", [](velkor_context* c) { _return(c, true); }, {1, kUntouched, kUntouched}},
        {"bool false", [](velkor_context* c) { _return(c, false); }, {0, kUntouched, kUntouched}},
        {"int64 0x8000000012345678",
         [](velkor_context* c) { _return(c, static_cast<int64_t>(0x8000000012345678ull)); },
         {0xFFFFFFFF80000000ull, 0x12345678ull, kUntouched}},
        {"uint64 0x00000001FFFFFFFF",
         [](velkor_context* c) { _return(c, uint64_t{0x1FFFFFFFFull}); },
         {1, ~0ull, kUntouched}},
        {"int64 -1",
         [](velkor_context* c) { _return(c, int64_t{-1}); },
         {~0ull, ~0ull, kUntouched}},
        {"float 1.5",
         [](velkor_context* c) { _return(c, 1.5f); },
         {kUntouched, kUntouched, one_and_a_half_f}},
        {"double -2",
         [](velkor_context* c) { _return(c, -2.0); },
         {kUntouched, kUntouched, 0xC000000000000000ull}},
    };
    for (const Case& c : cases) {
        const Result result = stored(c.store);
        EXPECT_EQ(result.r2, c.expected.r2) << c.what;
        EXPECT_EQ(result.r3, c.expected.r3) << c.what;
        EXPECT_EQ(result.f0, c.expected.f0) << c.what;
    }
}

// The int takes word 0 and the 64-bit `b` needs an aligned pair, so `b` arrives in r6 and r7 and
// r5 goes unused.
int64_t sum_as_int64(int a, int64_t b) { return a + b; }
float half(float value) { return value / 2; }
// Since C++17 noexcept is part of a function's type, so this also checks that `_call` accepts such
// a function.
double twice(double value) noexcept { return value * 2; }
int throws_on_empty(std::string text) {
    if (text.empty()) {
        throw std::invalid_argument("empty");
    }
    return static_cast<int>(text.size());
}

TEST_F(Convention, CallStoresTheResultWithReturn) {
    // The sum is 0x1'00000000 - 5 = 0x00000000'FFFFFFFB. Its high half is zero while its low half
    // has the top bit set, so the test notices if the halves are swapped or if r3 is not
    // sign-extended.
    ctx_.r4 = sign_extended(-5);
    ctx_.r6 = 0x1;  // b = 0x00000001'00000000
    ctx_.r7 = 0x0;
    _call<sum_as_int64>(memory_.rdram(), &ctx_);
    EXPECT_EQ(ctx_.r2, 0u);
    EXPECT_EQ(ctx_.r3, ~0ull - 4);  // 0xFFFFFFFB, sign-extended

    ctx_.f12.fl = 5.0f;
    _call<half>(memory_.rdram(), &ctx_);
    EXPECT_EQ(ctx_.f0.fl, 2.5f);

    ctx_.f12.d = -1.25;
    _call<twice>(memory_.rdram(), &ctx_);
    EXPECT_EQ(ctx_.f0.d, -2.5);
}

TEST_F(Convention, AnExceptionLeavesTheResultUnstored) {
    // An empty text makes the function throw. The address lies below the fixture's own texts,
    // which start at offset 0x100.
    memory_.write_text(velkor_guest_memory_base + 3, "");
    ctx_.r4 = sign_extended(velkor_guest_memory_base + 3);
    // A marker that must survive: the exception leaves `_call` before any result is stored.
    ctx_.r2 = 0x1111;
    EXPECT_THROW(_call<throws_on_empty>(memory_.rdram(), &ctx_), std::invalid_argument);
    EXPECT_EQ(ctx_.r2, 0x1111u);
    // The longer text goes to the same address and r4 still points there, so the same record
    // serves for a call that succeeds after one that threw.
    memory_.write_text(velkor_guest_memory_base + 3, "four");
    _call<throws_on_empty>(memory_.rdram(), &ctx_);
    EXPECT_EQ(ctx_.r2, 4u);
}

// The host stand-in places arguments by its own implementation of the same
// rules; each placement must read back as what was passed.
TEST(HostPlacement, ReadsBackThroughCall) {
    GuestMemory memory(4096);
    velkor_context ctx = filled_record();
    velkor_host::GuestArguments arguments;
    // The words fall as follows: float 0, int64 2-3 (word 1 is skipped for alignment), double 4-5,
    // int 6, float 7, text address 8. The first float travels in f12; the double and the second
    // float follow an integer and travel as bits in words.
    arguments.add_float(1.5f)
        .add_int64(0x0123456789ABCDEFull)
        .add_double(-0.75)
        .add_word(0xFFFFFFF6u)
        .add_float(3.25f)
        .add_word(velkor_guest_memory_base + 5);
    // `add_word` passed just the address, so the text itself has to be in memory before the call.
    // It sits near the bottom, clear of the frame at the top.
    memory.write_text(velkor_guest_memory_base + 5, "last");
    arguments.place_at_top(ctx, memory);
    // Nine counts the skipped word 1 as well as the eight words that carry data.
    EXPECT_EQ(arguments.word_count(), 9);
    _call<record<float, int64_t, double, int, float, std::string>>(memory.rdram(), &ctx);
    const std::vector<Seen> passed = {seen(1.5f),  seen(int64_t{0x0123456789ABCDEF}),
                                      seen(-0.75), seen(-10),
                                      seen(3.25f), seen(std::string("last"))};
    EXPECT_EQ(g_seen, passed);
}

// The frame ends at the top of guest memory, its sp 8-aligned; a frame of
// four words, never written, may be larger than memory, a longer one not.
TEST(HostPlacement, FrameEndsAtTheTopOfGuestMemory) {
    struct Case {
        size_t memory_size;
        int words;
        uint32_t sp;  // 0: does not fit
    };
    // The frame has at least the 16-byte reserve, even for no arguments. Five words are 20 bytes,
    // which grow to 24, hence 4096 - 24, and hence no room in a memory of 20 bytes. With 4100
    // bytes and six words, 4100 - 24 = 4076 is not a multiple of 8, so sp drops to 4072. Four
    // words in 8 bytes put sp at the base.
    const Case cases[] = {
        {4096, 0, velkor_guest_memory_base + 4096 - 16},
        {4096, 5, velkor_guest_memory_base + 4096 - 24},
        {4100, 6, velkor_guest_memory_base + 4100 - 28},  // 4096 - 24, rounded down
        {8, 4, velkor_guest_memory_base},
        {24, 6, velkor_guest_memory_base},
        {20, 5, 0},
    };
    for (const Case& c : cases) {
        GuestMemory memory(c.memory_size);
        velkor_host::GuestArguments arguments;
        for (int k = 0; k < c.words; ++k) {
            // Each word repeats one byte, so the check below holds in whatever order the bytes are
            // stored: word 5 is 0x55 four times.
            arguments.add_word(0x11111111u * static_cast<uint32_t>(k));
        }
        velkor_context ctx = filled_record();
        if (c.sp == 0) {
            EXPECT_THROW(arguments.place_at_top(ctx, memory), velkor_host::HostError)
                << c.words << " words in " << c.memory_size << " bytes";
            continue;
        }
        EXPECT_EQ(arguments.place_at_top(ctx, memory), c.sp)
            << c.words << " words in " << c.memory_size << " bytes";
        EXPECT_EQ(ctx.r29, sign_extended(c.sp));
        // Starts at 4 because the first four words travel in registers and their reserve is not
        // written. Cases with four words or fewer skip the loop.
        for (int k = 4; k < c.words; ++k) {
            EXPECT_EQ(memory.read(c.sp + 4 * k, 4), std::string(4, static_cast<char>(0x11 * k)))
                << "stack word " << k;
        }
    }
}

}  // namespace
