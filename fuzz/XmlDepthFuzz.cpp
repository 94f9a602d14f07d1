// Differential fuzz target: the nesting guard against the XML reader it protects. For every
// input the guard must agree with the reader on whether the text parses and where it fails,
// and never count fewer element levels than the tree the reader builds; a limit must cut the
// walk exactly when the full walk goes beyond it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "profile/XmlDepth.h"
#include "support/XmlReaderView.h"

namespace {

[[noreturn]] void mismatch(const char* what, std::size_t guard, std::size_t reader) {
    std::fprintf(stderr, "guard and reader differ: %s (guard %zu, reader %zu)\n", what, guard,
                 reader);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const kv::XmlNesting guard = kv::xmlNesting(xml, static_cast<std::size_t>(-1));
    const kv::test::XmlReaderView reader = kv::test::xmlReaderView(xml);
    if (guard.wellFormed != reader.parses) mismatch("parses", guard.wellFormed, reader.parses);
    if (guard.errorAt != reader.errorAt) mismatch("error offset", guard.errorAt, reader.errorAt);
    if (guard.depth < reader.depth) mismatch("depth", guard.depth, reader.depth);
    if (reader.parses && guard.depth != reader.depth) {
        mismatch("depth of a parsed text", guard.depth, reader.depth);
    }
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        const std::size_t cut = kv::xmlNesting(xml, limit).depth;
        if ((cut > limit) != (guard.depth > limit)) mismatch("limit", cut, guard.depth);
    }
    return 0;
}
