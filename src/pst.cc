#include "pst.hpp"

#include <cstdint>

#include "window.hpp"

bool is_pst() {
    for (std::size_t i = 0; i < sizeof MAGIC; ++i)
        if (getboff(i) != MAGIC[i])
            return false;
    for (std::size_t i = 0; i < sizeof CLIENT_MAGIC; ++i)
        if (getboff(CLIENT_AT + i) != CLIENT_MAGIC[i])
            return false;
    const unsigned version = getboff(VERSION_AT) | unsigned{getboff(VERSION_AT + 1)} << 8;
    for (const unsigned v : VERSIONS)
        if (version == v)
            return true;
    return false;
}
