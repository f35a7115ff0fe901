// ICU's data library without its data, for the wheel. velmora calls only ICU's character properties
// and root-locale case mappings (u_charType, u_hasBinaryProperty, u_tolower, UnicodeString::toLower /
// toUpper), whose tables libicuuc carries inside itself for every script; the ~30 MB data library
// (locales, collation, break rules, converters) would travel unused. This is ICU's own "stubdata": an
// empty table under the data library's entry point, so a lookup of data finds nothing and fails
// cleanly instead of crashing. Built by `make wheel` with -DICU_MAJOR=<the ICU that libicu-dev has>.
#include <cstdint>

#define VELMORA_CAT2(a, b) a##b
#define VELMORA_CAT(a, b) VELMORA_CAT2(a, b)
#define ICU_ENTRY_POINT VELMORA_CAT(VELMORA_CAT(icudt, ICU_MAJOR), _dat)

namespace {
struct DataInfo {
  std::uint16_t size, reserved_word;
  std::uint8_t is_big_endian, charset_family, sizeof_uchar, reserved_byte;
  std::uint8_t data_format[4], format_version[4], data_version[4];
};
struct CommonData {
  std::uint16_t header_size;
  std::uint8_t magic1, magic2;
  DataInfo info;
  char padding[8];
  std::uint32_t count, reserved;
  struct { std::uint32_t name_offset, data_offset; } toc[1];
};
}  // namespace

extern "C" __attribute__((visibility("default"))) const CommonData ICU_ENTRY_POINT = {
    32, 0xda, 0x27,
    {sizeof(DataInfo), 0, 0 /* little endian */, 0 /* ASCII */, 2, 0,
     {0x43, 0x6d, 0x6e, 0x44} /* "CmnD" */, {1, 0, 0, 0}, {0, 0, 0, 0}},
    {}, 0, 0, {{0, 0}}};
