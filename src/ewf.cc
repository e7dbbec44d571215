#include "ewf.hpp"
ewf_kind ewf_detect(int) { return ewf_kind::none; }
ewf_reader* ewf_open(const char*, char*, std::size_t) { return nullptr; }
std::uint64_t ewf_media_size(const ewf_reader*) { return 0; }
bool ewf_read(ewf_reader*, std::uint64_t, unsigned char*, std::size_t, std::size_t&) { return false; }
void ewf_close(ewf_reader*) {}
