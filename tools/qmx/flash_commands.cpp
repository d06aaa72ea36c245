// flash: firmware or data file download with progress.
#include <CLI/CLI.hpp>
#include <memory>

#include "commands.h"
#include "qmxlib.h"
#include "simulator.h"

namespace qmxcli {

namespace {

// The one job state that counts as success; with any other value from FollowJob the command ends
// through FailWithStatus.
constexpr int kComplete = 1;

// Filled by the option parser, read by RunFlash. The -1 in select does not reach the library,
// since --select is required and limited to 0..255.
struct FlashOptions {
  std::string path;
  int select = -1;
  int fileId = 0;
  std::string selector;
  std::string extension;
  int tunnel = 0;
};

void RunFlash(Session& session, Output& out, const FlashOptions& options) {
  // Packs two bytes into one number: the selection in bits 0..7, the tunnel value in bits 8..15.
  // Selection 8 with --tunnel 1 gives 0x08 | 0x0100 = 0x0108.
  std::int32_t selection = (options.select & 0xFF) | ((options.tunnel & 0xFF) << 8);
  int result =
      QMX_DownloadFirmware(options.path.c_str(), static_cast<std::uint16_t>(options.fileId),
                           options.selector.c_str(), options.extension.c_str(), selection);
  // Zero means no job was started, so there is nothing to follow; a nonzero result is kept as the
  // count shown in the closing text.
  if (result == 0) {
    throw Failure("flash: the library refused " + options.path + ": " + RefusalReason());
  }
  // Counted before the job is followed and compared afterwards. Without it, a file the simulator
  // already held would be reported as the one just sent.
  std::size_t filesBefore = session.simulator() ? session.simulator()->ReceivedFiles().size() : 0;
  int state = session.FollowJob(out, "flashing " + options.path);
  out.result()["file"] = options.path;
  out.result()["select"] = options.select;
  out.result()["converted"] = result;
  if (state != kComplete) FailWithStatus("flash " + options.path);
  // The same number reads as S-records for names ending in .s19 or .S19 and as files for others,
  // e.g. "sent fw.s19 (120 S-records converted)".
  out.Text(
      "sent " + options.path + " (" + std::to_string(result) +
      (options.path.size() > 4 && (options.path.ends_with(".s19") || options.path.ends_with(".S19"))
           ? " S-records converted)"
           : " file copied)"));
  if (session.simulator()) {
    auto files = session.simulator()->ReceivedFiles();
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

// Cuts the cause out of the log line: the text after "refused: " (9 characters) up to the first "
// (". From "refused: bad extension (a.bin)" it returns "bad extension"; without the mark it falls
// back to a general text.
std::string RefusalReason() {
  std::string line = LastLogLine("refused: ");
  std::size_t start = line.find("refused: ");
  if (start == std::string::npos) return "selection, extension or file";
  std::string reason = line.substr(start + 9);
  std::size_t path = reason.find(" (");
  return path == std::string::npos ? reason : reason.substr(0, path);
}

void AddFlashCommands(CLI::App& app, Registry& registry) {
  // Shared, because the parser writes into these fields and the command's lambda reads them after
  // this function has returned.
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
  registry.push_back({flash, Connect::Open, [options](Session& session, Output& out) {
                        RunFlash(session, out, *options);
                      }});
}

}  // namespace qmxcli
