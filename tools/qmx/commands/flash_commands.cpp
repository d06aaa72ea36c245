// flash: firmware or data file download with progress.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>

#include "app/commands.h"
#include "qmxlib.h"
#include "simulator.h"

namespace qmxcli {

namespace {

// The state from FollowJob that counts as a finished transfer; RunFlash treats any other state as
// a failure.
constexpr int kComplete = 1;

// The arguments of one flash command as typed. The -1 in select is only a placeholder, since
// --select is required and limited to 0..255.
struct FlashOptions {
  std::string path;
  int select = -1;
  int fileId = 0;
  std::string selector;
  std::string extension;
  int tunnel = 0;
};

// The library wants a path with a folder in it.
std::string WithFolder(const std::string& path) {
  // A bare "firmware.s19" becomes "./firmware.s19"; a path that already has a slash, such as
  // "build/firmware.s19", is left alone.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// The library reads the file by the download's own rules before anything
// is connected or sent.
void CheckFlashFile(const FlashOptions& options) {
  // Only a positive result passes. For the others the library's own error text becomes the
  // message, and it is raised as a usage error because the file was the user's choice.
  if (QMX_CheckFirmwareFile(options.path.c_str()) > 0) return;
  char reason[512] = {};
  QMX_GetErrorText(reason, sizeof reason);
  throw UsageError("flash: " + std::string(reason) + "; nothing was sent");
}

// What the transfer sends: the library's prepared copy in the temp folder
// (an S-record file converted to its image), else the file itself.
std::uint64_t BytesToSend(const Session& session, const std::string& path) {
  // With an error_code, file_size reports a missing file here instead of throwing, so the loop can
  // go on to the next candidate. The code is cleared by a successful call, so one failure does not
  // spoil the next try.
  std::error_code error;
  const std::filesystem::path name = std::filesystem::path(path).filename();
  // The prepared copy is looked for first, under the same file name in the temp folder. If neither
  // candidate has a size above zero, the function returns 0.
  for (const std::filesystem::path& candidate :
       {std::filesystem::path(session.tempDir()) / name, std::filesystem::path(path)}) {
    const std::uintmax_t size = std::filesystem::file_size(candidate, error);
    if (!error && size > 0) return size;
  }
  return 0;
}

// Starts the download, follows it to its end and reports it. It works on a copy of the options,
// because the path is changed and the given ones are const.
void RunFlash(Session& session, Output& out, const FlashOptions& given) {
  FlashOptions options = given;
  options.path = WithFolder(given.path);
  // Packs two values into one number: the selection in the low byte, the tunnel flag in the byte
  // above. Selection 8 with tunnel 1 gives 0x0108. The masks keep either from spilling into the
  // other's byte.
  std::int32_t selection = (options.select & 0xFF) | ((options.tunnel & 0xFF) << 8);
  int result =
      QMX_DownloadFirmware(options.path.c_str(), static_cast<std::uint16_t>(options.fileId),
                           options.selector.c_str(), options.extension.c_str(), selection);
  // Zero means that no job was started, so there is nothing to follow. Any other result is kept as
  // the count of converted S-records or copied files and is printed at the end.
  if (result == 0) {
    std::string reason = RefusalReason(options.path);
    std::string message = "flash: the library refused " + options.path + ": " + reason;
    // What the user asked for was wrong (the selection, the file's kind): a
    // usage error; anything else is the library's failure.
    for (const char* usage :
         {"selection", "extension", "no extension", "no file name", "no path", "no data records"}) {
      if (reason == usage) {
        throw UsageError(message + " (see qmx flash --help for the selections)");
      }
    }
    throw Failure(message);
  }
  // Remembers how many files the simulator already holds, so that the report at the end is made
  // only if one more has arrived.
  std::size_t filesBefore = session.simulator() ? session.simulator()->ReceivedFiles().size() : 0;
  // The size is looked up only now, after the download call has returned, because a converted
  // image does not have the size of the file the user named.
  int state = session.FollowJob(out, "flashing " + options.path, 600000,
                                BytesToSend(session, options.path));
  out.result()["file"] = options.path;
  out.result()["select"] = options.select;
  out.result()["converted"] = result;
  if (state != kComplete) FailWithStatus("flash " + options.path);
  // The count means different things for the two kinds of file: for a name ending in .s19 or .S19
  // it is S-records converted, for others it is files copied.
  out.Text(
      "sent " + options.path + " (" + std::to_string(result) +
      (options.path.size() > 4 && (options.path.ends_with(".s19") || options.path.ends_with(".S19"))
           ? " S-records converted)"
           : " file copied)"));
  if (session.simulator()) {
    auto files = session.simulator()->ReceivedFiles();
    // If the count has not grown, nothing was received in this run and the last entry belongs to
    // an earlier one, so it is not shown.
    if (files.size() > filesBefore) {
      const auto& file = files.back();
      out.Text("the simulated controller received " + std::to_string(file.data.size()) +
               " bytes as file id " + std::to_string(file.fileId) +
               (file.complete ? "" : " (incomplete)"));
      out.result()["received"] = {
          {"bytes", file.data.size()}, {"fileId", file.fileId}, {"complete", file.complete}};
    }
  }
}

}  // namespace

// Declares the flash command. The options live in a shared pointer because CLI11 writes into them
// while parsing and both lambdas read them after this function has returned.
void AddFlashCommands(CLI::App& app, Registry& registry) {
  auto options = std::make_shared<FlashOptions>();
  auto* flash = app.add_subcommand(
      "flash",
      "Download a firmware or data file (S-records .s19 are converted to an image)\n"
      "  selections: 0 fw .s19 id 1 | 1 tunnelled fw .s19 id 17 | 2 .s19 id 2 |\n"
      "  3 .bin id 15 | 4 tunnelled .bin id 2 | 5 .s19 id 19 | 6 .s19 id 32 |\n"
      "  7 .s19 id 33 | 8 any file, --file-id, --tunnel | 255 --file-id --selector --ext\n"
      "  example: qmx flash firmware.s19 --select 0");
  flash->add_option("FILE", options->path, "the file to send")
      ->required()
      ->check(CLI::ExistingFile);
  // The range keeps the value within the one byte that RunFlash gives it; the same holds for
  // --tunnel below.
  flash->add_option("--select", options->select, "transfer selection (see above)")
      ->required()
      ->check(CLI::Range(0, 255));
  flash->add_option("--file-id", options->fileId, "file id for selections 8 and 255")
      ->check(CLI::Range(0, 65535));
  flash->add_option("--selector", options->selector,
                    "selection 255: TavorQ_File or Tunnel_VantModbus_MotionControl");
  flash->add_option("--ext", options->extension, "selection 255: .s19 or .bin");
  flash->add_option("--tunnel", options->tunnel, "selection 8: 1 sends through the tunnel")
      ->check(CLI::Range(0, 255));
  // The second lambda is the check of the arguments, which looks at the file itself; the first
  // does the transfer over the open port.
  registry.push_back(
      {flash, Connect::Open,
       [options](Session& session, Output& out) { RunFlash(session, out, *options); },
       [options](const GlobalOptions&) { CheckFlashFile(*options); }});
}

}  // namespace qmxcli
