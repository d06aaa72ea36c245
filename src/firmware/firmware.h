// Preparing a firmware or data file for the file transfer job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

struct FirmwareTarget {
  std::uint16_t fileId = 0;
  const char* extension = nullptr;  // the required extension, or nullptr for any
  std::uint16_t tunnelled = 0;
};

// Resolves the low byte of selection (and, for 8 and 255, the other
// arguments) to the transfer's target; false when the selection is refused.
bool ResolveFirmwareSelection(std::int32_t selection, std::uint16_t fileId,
                              const char* selectorName, const char* extension,
                              FirmwareTarget& target);

// The file name of a caller's path: the text after its last "\", "/" or ":".
// Empty when the path has none of them, when nothing follows, or when the
// name is only dots, so that the copy always lands inside the temp directory.
std::string_view FirmwareFileName(std::string_view path);

// The extension of a file name: from its last "." to the end; empty when none.
std::string_view FileNameExtension(std::string_view name);

// The copy's path in the temp directory; false when the name or the path
// would not fit the job record (63 and 159 characters).
bool BuildFirmwareCopyPath(const std::string& tempDirectory, std::string_view name,
                           std::string& copyPath);

// QMX_DownloadFirmware: cancels what runs, prepares the copy in "Temp
// Directory" (an S-record file converted) and posts its transfer. Returns 1
// for a raw image, the number of data records of an S-record file, 0 when
// refused (the reason logged and in the error text).
std::int32_t DownloadFirmware(const char* path, std::uint16_t fileId, const char* selectorName,
                              const char* extension, std::int32_t selection);

// Checks a file as the download would read it, copying and sending nothing:
// an S-record file (".s19", any letter case) by the conversion's rules, any
// other file only that it is a readable file. The number of data records of
// an S-record file, 1 for any other file, 0 when refused (the reason in the
// error text: "fw.s19 line 8: checksum mismatch").
std::int32_t CheckFirmwareFile(const char* path);

}  // namespace qmx
