#include "progress.hpp"
void progress_start(std::uint64_t) {}
void checkpoint(std::uint64_t) {}
void progress_end() {}
void progress_erase() {}
