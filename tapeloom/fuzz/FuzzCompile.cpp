// Fuzzes TapeTranslator::compile over arbitrary bytes.
//
// The text is the input up to its first NUL (the constructor takes a C
// string). Checks, for every input:
//  - the folded counts of add/sub/datainc/datadec add up to the number of
//    + - > < in the text, kind by kind;
//  - there is one putchar/lenter/lexit record per . [ ];
//  - the whole list equals the one a plain run-length fold of the text gives
//    (same kinds, same counts, same order), every record has data_pointer 0
//    and its listing text is "<mnemonic> data[0] <count or nothing>";
//  - take() (the list moved out) returns the same list as compile() (the
//    list copied out); take() on a translator that ran once returns both
//    passes, and leaves it to start a fresh list on its next pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "OpRecord.h"
#include "TapeTranslator.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tapeloom_fuzz_compile: %s\n", what);
    std::abort();
}

struct Expected {
    Opcode op;
    std::int64_t count;  // 0 for the unfolded kinds
};

bool is_folded(Opcode op) {
    return op == Opcode::add || op == Opcode::sub || op == Opcode::dataInc || op == Opcode::dataDec;
}

std::vector<Expected> fold(const std::string& text) {
    std::vector<Expected> out;
    bool open_folded = false;  // the last record may still grow
    for (char c : text) {
        Opcode op = Opcode::none;
        switch (c) {
        case '+': op = Opcode::add; break;
        case '-': op = Opcode::sub; break;
        case '>': op = Opcode::dataInc; break;
        case '<': op = Opcode::dataDec; break;
        case '.': op = Opcode::putchar; break;
        case '[': op = Opcode::loopenter; break;
        case ']': op = Opcode::loopexit; break;
        default: continue;  // ignored, does not interrupt a run
        }
        if (is_folded(op)) {
            if (open_folded && out.back().op == op) {
                ++out.back().count;
            } else {
                out.push_back({op, 1});
                open_folded = true;
            }
        } else {
            out.push_back({op, 0});
            open_folded = false;
        }
    }
    return out;
}

bool same_records(const OpRecord* a, const OpRecord* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].op != b[i].op || a[i].data_pointer != b[i].data_pointer ||
            a[i].arguments != b[i].arguments) {
            return false;
        }
    }
    return true;
}

bool same_list(const std::vector<OpRecord>& a, const std::vector<OpRecord>& b) {
    return a.size() == b.size() && same_records(a.data(), b.data(), a.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    const std::string text(line.data());  // stops at the first NUL

    TapeTranslator translator(line.data());
    const std::vector<OpRecord> records = translator.compile();

    std::int64_t cmd[256] = {};
    for (unsigned char c : text) ++cmd[c];

    std::int64_t folded[16] = {};
    std::int64_t singles[16] = {};
    for (const OpRecord& r : records) {
        const int op = static_cast<int>(r.op);
        if (op < 1 || op > 8) fail("record with an opcode outside 1..8");
        if (r.data_pointer != 0) fail("record with a data_pointer other than 0");
        if (is_folded(r.op)) {
            if (r.arguments.size() != 1) fail("folded record without exactly one argument");
            if (r.arguments[0] < 1) fail("folded record with a count below 1");
            folded[op] += r.arguments[0];
        } else {
            if (!r.arguments.empty()) fail("unfolded record with arguments");
            ++singles[op];
        }
    }
    if (folded[int(Opcode::add)] != cmd[(unsigned char)'+']) fail("add counts do not add up to the number of +");
    if (folded[int(Opcode::sub)] != cmd[(unsigned char)'-']) fail("sub counts do not add up to the number of -");
    if (folded[int(Opcode::dataInc)] != cmd[(unsigned char)'>']) fail("datainc counts do not add up to the number of >");
    if (folded[int(Opcode::dataDec)] != cmd[(unsigned char)'<']) fail("datadec counts do not add up to the number of <");
    if (singles[int(Opcode::putchar)] != cmd[(unsigned char)'.']) fail("putchar records differ from the number of .");
    if (singles[int(Opcode::loopenter)] != cmd[(unsigned char)'[']) fail("lenter records differ from the number of [");
    if (singles[int(Opcode::loopexit)] != cmd[(unsigned char)']']) fail("lexit records differ from the number of ]");
    if (singles[int(Opcode::readchar)] != 0) fail("readchar record produced");

    const std::vector<Expected> expected = fold(text);
    if (expected.size() != records.size()) fail("record count differs from a plain fold");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const OpRecord& r = records[i];
        if (r.op != expected[i].op) fail("record kind differs from a plain fold");
        if (is_folded(r.op) && r.arguments[0] != expected[i].count) fail("count differs from a plain fold");
        std::ostringstream listing;
        listing << r;
        std::string want = OpcodeTable[static_cast<int>(r.op)] + " data[0] ";
        if (is_folded(r.op)) want += std::to_string(expected[i].count);
        if (listing.str() != want) fail("listing text is not '<mnemonic> data[0] <count>'");
    }

    const std::vector<OpRecord> taken = TapeTranslator(line.data()).take();
    if (!same_list(taken, records)) fail("taken list differs from the copied one");
    const std::vector<OpRecord> both = translator.take();
    if (both.size() != 2 * records.size() || !same_records(both.data(), records.data(), records.size()) ||
        !same_records(both.data() + records.size(), records.data(), records.size())) {
        fail("take() after a first pass does not return both passes");
    }
    if (!same_list(translator.compile(), records)) fail("the pass after take() does not start a fresh list");
    return 0;
}
