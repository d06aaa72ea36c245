// QMX_DownloadFirmware: copies or converts the caller's file into the temp
// directory and posts the file transfer job that sends it.
#include "firmware/firmware.h"

#include <cstdio>
#include <cstring>

#include "core/error_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text_helpers.h"
#include "firmware/srecord.h"
#include "platform/platform.h"
#include "platform/timed_lock.h"
#include "worker/file_transfer.h"
#include "worker/job.h"
#include "worker/worker.h"

namespace qmx {

namespace {

constexpr const char* kSRecordExtension = ".s19";
constexpr const char* kImageExtension = ".bin";
// Compared exactly, letter case included, and only when the low byte of selection is 255.
constexpr const char* kSelectorDirect = "TavorQ_File";
constexpr const char* kSelectorTunnel = "Tunnel_VantModbus_MotionControl";
constexpr std::uint16_t kDirectChunk = 242;
constexpr std::uint16_t kTunnelChunk = 128;

// The target of one preset selection; the caller's own file id, selector name and extension play
// no part in it.
struct PresetSelection {
  std::uint16_t fileId;
  const char* extension;
  std::uint16_t tunnelled;
};

// The low byte of selection is the index, so the order of the rows is part of the interface: 4
// gives file id 2, ".bin", tunnelled. A ninth row would take over the value 8, which
// ResolveFirmwareSelection handles after this table.
constexpr PresetSelection kPresets[] = {
    {1, kSRecordExtension, 0},  {17, kSRecordExtension, 1}, {2, kSRecordExtension, 0},
    {15, kImageExtension, 0},   {2, kImageExtension, 1},    {19, kSRecordExtension, 0},
    {32, kSRecordExtension, 0}, {33, kSRecordExtension, 0},
};

bool IsEmpty(const char* text) {
  return !text || !*text;
}

// Reports to both the log and the error text and returns 0, so that a caller can refuse in one
// return statement. A null path is printed as "(null)".
int Refuse(const char* reason, const char* path) {
  LogLine(kLogError, "Firmware download refused: %s (%s)", reason, path ? path : "(null)");
  SetErrorText("%s: %s", path ? path : "(null)", reason);
  return 0;
}

// Refusals whose reason names the file itself; the error text is set already.
int RefuseWithText() {
  LogLine(kLogError, "Firmware download refused: %s", ErrorText());
  return 0;
}

// Copies the raw file, or converts the S-record file, to copyPath; the
// result is 1 for a copy, the number of data records for a conversion, and 0
// when nothing usable was written (no copy is left then, not even an older
// one of the same name: it would be sent in place of the caller's file).
std::int32_t PrepareCopy(const char* path, const std::string& copyPath, bool isSRecord) {
  const std::string name(FirmwareFileName(path));
  if (!platform::IsRegularFile(path)) {
    SetErrorText("%s: %s", name.c_str(),
                 platform::PathExists(path) ? "not a file" : "no such file");
    platform::DeleteFileAt(copyPath);
    return 0;
  }
  if (!isSRecord) {
    if (!platform::CopyFileReplace(path, copyPath)) {
      // The system's reason is read before the delete below, so that it describes the failed copy.
      SetErrorText("%s: cannot copy to the temp directory: %s", name.c_str(),
                   platform::FileErrorText().c_str());
      platform::DeleteFileAt(copyPath);
      return 0;
    }
    return 1;
  }
  // Both files are closed again when this returns. If the input did not open, the image path was
  // not touched, so an older copy could still be there and is deleted below.
  const SRecordFileConversion converted = ConvertSRecordFile(path, copyPath.c_str());
  if (!converted.inputOpened) {
    SetErrorText("%s: %s", name.c_str(), converted.inputReason.c_str());
    platform::DeleteFileAt(copyPath);
    return 0;
  }
  if (!converted.imageOpened) {
    SetErrorText("%s: cannot write the image to the temp directory: %s", name.c_str(),
                 converted.imageReason.c_str());
    platform::DeleteFileAt(copyPath);
    return 0;
  }
  // A damaged line gives 0 records, so the first test catches it too. A failed write can leave a
  // count above 0, which is why it is tested separately.
  if (converted.records == 0 || converted.writeFailed) {
    // An empty, cut or damaged image must not stay behind or be sent.
    if (converted.damage.line != 0) {
      SetErrorText("%s line %u: %s", name.c_str(), static_cast<unsigned>(converted.damage.line),
                   converted.damage.problem);
    } else if (converted.writeFailed) {
      SetErrorText("%s: cannot write the image to the temp directory", name.c_str());
    } else {
      SetErrorText("%s: no data records", name.c_str());
    }
    platform::DeleteFileAt(copyPath);
    return 0;
  }
  return static_cast<std::int32_t>(converted.records);
}

// The name a reason gives a file: its name without the folders, or the
// path as given when it has no folder.
std::string ReasonName(const char* path) {
  // FirmwareFileName gives nothing for a bare "fw.s19", so the path itself is used then;
  // "C:\data\fw.s19" gives "fw.s19".
  const std::string_view name = FirmwareFileName(path);
  return name.empty() ? std::string(path) : std::string(name);
}

}  // namespace

std::int32_t DownloadFirmware(const char* path, std::uint16_t fileId, const char* selectorName,
                              const char* extension, std::int32_t selection) {
  // Tested before CancelJob, so a call refused here leaves the current job alone. Any later
  // refusal comes after the cancellation.
  if (!WorkerTakesJobs()) return RefuseWithText();
  CancelJob();

  FirmwareTarget target;
  if (!ResolveFirmwareSelection(selection, fileId, selectorName, extension, target)) {
    return Refuse("selection", path);
  }
  if (IsEmpty(path)) return Refuse("no path", path);
  // A view into the caller's path, not a copy: path must stay unchanged until the name is in the
  // job record.
  const std::string_view name = FirmwareFileName(path);
  if (name.empty()) return Refuse("no file name", path);
  const std::string_view pathExtension = FileNameExtension(name);
  if (pathExtension.empty()) return Refuse("no extension", path);
  // A null extension, from selection 8, accepts any file that has one. Otherwise letter case does
  // not matter: "FW.S19" meets ".s19".
  if (target.extension && !EqualsIgnoreCase(pathExtension, target.extension)) {
    return Refuse("extension", path);
  }
  const std::string tempDirectory = TempDirectory();
  if (tempDirectory.empty()) return Refuse("no temp directory", path);
  std::string copyPath;
  if (!BuildFirmwareCopyPath(tempDirectory, name, copyPath)) return Refuse("name too long", path);
  // The copy is deleted after the transfer, so it must never be the caller's file.
  if (platform::SameFile(path, copyPath)) return Refuse("file lies in the temp directory", path);

  // Held until the function returns, across both the preparing and the posting. Files of the same
  // name share one copy path, so another call must not replace the copy between the two steps.
  platform::TimedLock posting(TransferPostingMutex(), platform::kWaitForever);
  // The file's own extension decides on conversion, not the selection: under selection 8 a ".s19"
  // file is converted and any other is copied raw.
  const bool isSRecord = EqualsIgnoreCase(pathExtension, kSRecordExtension);
  const std::int32_t result = PrepareCopy(path, copyPath, isSRecord);
  if (result == 0) return RefuseWithText();

  // What ran was cancelled at the start.
  PostJob(PostRule::kTakeOver, kJobTransferPosted, TransferJob(),
          [&](JobRecord&, TransferJobParams& job) {
            CopyTextCut(job.localPath, kLocalPathCapacity, copyPath.c_str());
            // The memcpy below brings no terminator. BuildFirmwareCopyPath has limited the name to
            // kRemoteNameCapacity - 1 bytes, so at least one of these zeros remains after it.
            std::memset(job.remoteName, 0, kRemoteNameCapacity);
            std::memcpy(job.remoteName, name.data(), name.size());
            // Only the low byte goes here; for selection 8 the next byte has already become
            // target.tunnelled. Thus 0x0208 gives fileSelect 8 and tunnelled 2.
            job.fileSelect = static_cast<std::uint16_t>(selection & 0xFF);
            job.tunnelled = target.tunnelled;
            // Any value other than 0 counts as tunnelled and gets the smaller chunk.
            job.maxChunk = target.tunnelled ? kTunnelChunk : kDirectChunk;
            job.fileId = target.fileId;
          });
  return result;
}

// Takes no selection, so it cannot tell whether the extension suits a target. It neither cancels a
// job nor needs the worker.
std::int32_t CheckFirmwareFile(const char* path) {
  const std::string name = ReasonName(path);
  if (!platform::IsRegularFile(path)) {
    SetErrorText("%s: %s", name.c_str(),
                 platform::PathExists(path) ? "not a file" : "no such file");
    return 0;
  }
  const bool isSRecord = EqualsIgnoreCase(FileNameExtension(name), kSRecordExtension);
  if (!isSRecord) {
    // Opening the file is the whole test; its content is not read.
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
      SetErrorText("%s: %s", name.c_str(), platform::FileErrorText().c_str());
      return 0;
    }
    std::fclose(file);
    return 1;
  }
  const SRecordFileCheck checked = CheckSRecordFile(path);
  if (!checked.inputOpened) {
    SetErrorText("%s: %s", name.c_str(), checked.inputReason.c_str());
    return 0;
  }
  // Must come before the test for no records: damage also leaves the count at 0 and would be
  // reported without its line.
  if (checked.damage.line != 0) {
    SetErrorText("%s line %u: %s", name.c_str(), static_cast<unsigned>(checked.damage.line),
                 checked.damage.problem);
    return 0;
  }
  // Reached by an undamaged file without data, such as one holding only S0 and S9 records.
  if (checked.records == 0) {
    SetErrorText("%s: no data records", name.c_str());
    return 0;
  }
  return static_cast<std::int32_t>(checked.records);
}

// Leaves target untouched when it returns false. The mask makes a negative selection usable: -1
// becomes 255.
bool ResolveFirmwareSelection(std::int32_t selection, std::uint16_t fileId,
                              const char* selectorName, const char* extension,
                              FirmwareTarget& target) {
  const unsigned choice = static_cast<unsigned>(selection) & 0xFF;
  if (choice < std::size(kPresets)) {
    target = {kPresets[choice].fileId, kPresets[choice].extension, kPresets[choice].tunnelled};
    return true;
  }
  if (choice == 8) {
    // The second byte of selection is the tunnelled value: 0x0108 gives 1. File id 0 passes here,
    // while 255 refuses it.
    target = {fileId, nullptr,
              static_cast<std::uint16_t>((static_cast<unsigned>(selection) >> 8) & 0xFF)};
    return true;
  }
  if (choice == 255) {
    if (fileId == 0 || IsEmpty(selectorName) || IsEmpty(extension)) return false;
    std::uint16_t tunnelled;
    if (std::strcmp(selectorName, kSelectorDirect) == 0) {
      tunnelled = 0;
    } else if (std::strcmp(selectorName, kSelectorTunnel) == 0) {
      tunnelled = 1;
    } else {
      return false;
    }
    // Points to one of the constants rather than the caller's string, so target does not depend on
    // that buffer. The argument must match exactly: ".S19" is refused here, although a file so
    // named is accepted.
    const char* required;
    if (std::strcmp(extension, kSRecordExtension) == 0) {
      required = kSRecordExtension;
    } else if (std::strcmp(extension, kImageExtension) == 0) {
      required = kImageExtension;
    } else {
      return false;
    }
    target = {fileId, required, tunnelled};
    return true;
  }
  return false;
}

std::string_view FirmwareFileName(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/:");
  if (cut == std::string_view::npos) return {};
  const std::string_view name = path.substr(cut + 1);
  // One test covers two cases: an empty name, as after "C:\data\", and a name of dots such as
  // "..", which would lead out of the temp directory.
  if (name.find_first_not_of('.') == std::string_view::npos) return {};
  return name;
}

std::string_view FileNameExtension(std::string_view name) {
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // The dot is kept, so the result compares directly with ".s19"; "fw.v2.s19" gives ".s19" and
  // "fw." gives ".".
  return name.substr(dot);
}

bool BuildFirmwareCopyPath(const std::string& tempDirectory, std::string_view name,
                           std::string& copyPath) {
  if (name.size() > kRemoteNameCapacity - 1) return false;
  copyPath = platform::JoinPath(tempDirectory, std::string(name));
  // One character is left for the terminator in the job record. copyPath is already set when this
  // returns false, so use it only after true.
  return copyPath.size() <= kLocalPathCapacity - 1;
}

}  // namespace qmx
