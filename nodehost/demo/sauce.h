// The SAUCE record that ANSI art carries after its end-of-file byte: what the
// piece is, who made it, and the size of the screen it was drawn for. BBS
// viewers stop at the Ctrl-Z, so the record never reaches the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The record's byte layout; numbers are little-endian, texts padded with
// spaces (the font name with NULs).
struct SauceRecord {
  char id[5];       // "SAUCE"
  char version[2];  // "00"
  char title[35];
  char author[20];
  char group[20];
  char date[8];               // CCYYMMDD
  std::uint8_t file_size[4];  // bytes before the Ctrl-Z
  std::uint8_t data_type;
  std::uint8_t file_type;
  std::uint8_t tinfo1[2];
  std::uint8_t tinfo2[2];
  std::uint8_t tinfo3[2];
  std::uint8_t tinfo4[2];
  std::uint8_t comments;  // comment lines before the record; none here
  std::uint8_t tflags;
  char tinfos[22];
};
static_assert(offsetof(SauceRecord, version) == 5);
static_assert(offsetof(SauceRecord, title) == 7);
static_assert(offsetof(SauceRecord, author) == 42);
static_assert(offsetof(SauceRecord, group) == 62);
static_assert(offsetof(SauceRecord, date) == 82);
static_assert(offsetof(SauceRecord, file_size) == 90);
static_assert(offsetof(SauceRecord, data_type) == 94);
static_assert(offsetof(SauceRecord, file_type) == 95);
static_assert(offsetof(SauceRecord, tinfo1) == 96);
static_assert(offsetof(SauceRecord, tinfo2) == 98);
static_assert(offsetof(SauceRecord, comments) == 104);
static_assert(offsetof(SauceRecord, tflags) == 105);
static_assert(offsetof(SauceRecord, tinfos) == 106);
static_assert(sizeof(SauceRecord) == 128);

inline constexpr std::uint8_t kSauceCharacterData = 1;  // DataType: character-based
inline constexpr std::uint8_t kSauceAnsi = 1;           // FileType of character data: ANSi

// An ANSi piece: texts are cut to their fields.
struct AnsiArtInfo {
  std::string title;
  std::string author;
  std::string group;
  std::string date;  // CCYYMMDD
  int columns = 80;
  int lines = 0;
};

// art, then Ctrl-Z, then its SAUCE record.
std::string with_sauce(const std::string& art, const AnsiArtInfo& info);
