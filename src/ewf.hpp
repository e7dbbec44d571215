// STUB until the EWF module lands.
#pragma once
#include <cstddef>
#include <cstdint>
enum class ewf_kind { none, ewf1, unsupported };
ewf_kind ewf_detect(int fd);
struct ewf_reader;
ewf_reader* ewf_open(const char* path, char* why, std::size_t whylen);
std::uint64_t ewf_media_size(const ewf_reader* r);
bool ewf_read(ewf_reader* r, std::uint64_t pos, unsigned char* dst, std::size_t n, std::size_t& good);
void ewf_close(ewf_reader* r);
