// Fuzzes the PROXY header parser: whole input and the same input in two feeds
// must agree, and a Done result never claims more bytes than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvik/proxy/HAProxyHandler.h"
#include "halvik/proxy/ProxyParser.h"

using namespace halvik::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    ParseResult whole = parseHeader(input);
    if (whole.status == ParseStatus::Done) {
        if (whole.consumed > size)
            std::abort();
        (void)HAProxyHandler::decode(whole.header).toString();
    }
    const size_t split = size ? data[0] % size : 0;
    ProxyParser parser;
    ParseResult first = parser.feed(input.first(split));
    ParseResult last = first;
    if (first.status == ParseStatus::NeedMore)
        last = parser.feed(input.subspan(split));
    if (last.status != whole.status)
        std::abort();
    if (first.status == ParseStatus::NeedMore && last.status == ParseStatus::Done &&
        last.consumed + split != whole.consumed)
        std::abort();
    return 0;
}
