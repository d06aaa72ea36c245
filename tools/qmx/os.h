// The few services of the operating system the tool needs beyond the
// library: serial device checks, private folders and links, terminals.
// os_posix.cpp implements them here; a Windows build supplies its own file.
#pragma once

#include <string>
#include <vector>

namespace qmxcli::os {

// Why the serial device at path cannot be used, in words ("no such device",
// "in use by process 812 (minicom)", "permission denied: ... group dialout
// ...", "not a serial device"); "" when it looks usable.
std::string SerialDeviceProblem(const std::string& path);

// The serial devices of this computer worth scanning, in a stable order
// (USB adapters, then ports with a known UART).
std::vector<std::string> SerialDevices();

// A new folder only this user can enter, under the temporary directory;
// "" when none can be made.
std::string MakePrivateFolder(const std::string& prefix);
// A link named link that points at target; false when it cannot be made.
bool MakeLink(const std::string& target, const std::string& link);
// Removes the link, then the folder (only when empty).
void RemoveLinkAndFolder(const std::string& link, const std::string& folder);

// Makes a folder only this user can enter (an existing one is fine).
void MakeFolder(const std::string& path);
// The default folder for this user's files of the tool: $TMPDIR/qmx-<uid>.
std::string UserTempFolder();

// Ctrl-C and termination requests call onInterrupt on a thread of their own,
// whichever thread the system picked; call before any other thread starts.
void WatchInterrupts(void (*onInterrupt)());

bool SetEnv(const std::string& name, const std::string& value);
std::string GetEnv(const std::string& name);

// Whether the standard error / output stream is a terminal.
bool StderrIsTerminal();
bool StdoutIsTerminal();

}  // namespace qmxcli::os
