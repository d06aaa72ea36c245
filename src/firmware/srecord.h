// Motorola S-record input and its conversion to a flat binary image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmx {

inline constexpr std::size_t kSRecordDataCapacity = 128;
// The longest record line accepted, without its line end.
inline constexpr std::size_t kSRecordLineLimit = 199;
// A data record this far or farther above the end of the previous one
// refuses the file.
inline constexpr std::uint32_t kSRecordGapLimit = 65536;

struct SRecord {
  std::uint8_t type = 0;
  std::uint32_t address = 0;
  std::uint8_t data[kSRecordDataCapacity] = {};
  std::uint16_t length = 0;
};

// Decodes one record line (without its line end, or with CR/LF, which end it).
// 1 for an accepted record of type 0, 1, 2, 3, 5, 7, 8 or 9; 0 for anything
// else. The record is zeroed first. problem (when given) receives what is
// wrong with a refused line ("checksum mismatch").
int DecodeSRecordLine(const char* line, std::size_t length, SRecord& record,
                      const char** problem = nullptr);

// Reads the next line of in and decodes it; 0 at the end of the file, for a
// line longer than kSRecordLineLimit, and for a line DecodeSRecordLine refuses.
int ReadSRecordFrom(std::FILE* in, SRecord& record);

// A damaged line that refuses the whole file: its number (from 1) and what is
// wrong with it.
struct SRecordDamage {
  std::size_t line = 0;  // 0: no damage
  const char* problem = "";
};

// The conversion to an image: the data of the accepted data records in file
// order, gaps between them filled with 0xFF, written to out; returns the
// number of data records written. Blank lines are skipped. A damaged line (a
// refused record, a line that is not a record, a line over kSRecordLineLimit)
// refuses the whole file: the result is 0 and damage (when given) says where
// and why; whatever was written to out is not an image. A data record whose
// address lies below the end of the previous one, or kSRecordGapLimit bytes
// or more above it, refuses the whole file in the same way: an image sent in
// part would not match the target's memory. writeFailed (when given) tells
// whether out refused a write; the conversion stops there, keeping the count
// of the records written before.
std::uint32_t ConvertSRecordStream(std::FILE* in, std::FILE* out, bool* writeFailed = nullptr,
                                   SRecordDamage* damage = nullptr);

// The conversion of the file at path into a new image file at imagePath
// (replaced), both closed again before the call returns.
struct SRecordFileConversion {
  bool inputOpened = false;
  std::string inputReason;  // the system's words when the input did not open
  bool imageOpened = false;
  std::string imageReason;  // the same for the image
  std::uint32_t records = 0;
  bool writeFailed = false;  // a write or the close of the image failed
  SRecordDamage damage;
};
SRecordFileConversion ConvertSRecordFile(const char* path, const char* imagePath);

// The file at path read as ConvertSRecordFile reads it, without writing an
// image: the same records, the same damage.
struct SRecordFileCheck {
  bool inputOpened = false;
  std::string inputReason;  // the system's words when the file did not open
  std::uint32_t records = 0;
  SRecordDamage damage;
};
SRecordFileCheck CheckSRecordFile(const char* path);

}  // namespace qmx
