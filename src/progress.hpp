// STUB until the progress module lands.
#pragma once
#include <cstdint>
void progress_start(std::uint64_t total);
void checkpoint(std::uint64_t pos);
void progress_end();
void progress_erase();
