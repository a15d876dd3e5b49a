/*
 * Turns address bytes in network order into text, one byte for each decimal part and two bytes for
 * each hex group.
 */
#include "halvik/proxy/AddressText.h"

#include "halvik/util/Hex.h"

namespace halvik::proxy {

std::string ipv4Text(std::span<const uint8_t, 4> a) {
    std::string s;
    for (size_t i = 0; i < 4; ++i) {
        if (i)
            s += '.';
        s += std::to_string(a[i]);
    }
    return s;
}

std::string ipv6Text(std::span<const uint8_t, 16> a) {
    std::string s;
    for (size_t g = 0; g < 8; ++g) {
        if (g)
            s += ':';
        unsigned v = (unsigned{a[2 * g]} << 8) | a[2 * g + 1];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 0xF;
            // Skips leading zero digits but writes the last digit even when it is zero: 0x0db8
            // gives db8 and 0x0000 gives 0.
            if (d || started || shift == 0) {
                s += hexDigit(d);
                started = true;
            }
        }
    }
    return s;
}

}  // namespace halvik::proxy
