// The few services of the operating system the tool needs beyond the
// library: serial device checks, private folders and links, terminals.
// os_posix.cpp implements them here; a Windows build supplies its own file.
#pragma once

#include <string>

namespace qmxcli::os {

// Why the serial device at path cannot be used, in words ("no such device",
// "in use by process 812 (minicom)", "permission denied: ... group dialout
// ...", "not a serial device"); "" when it looks usable.
std::string SerialDeviceProblem(const std::string& path);

// A new folder only this user can enter, under the temporary directory;
// "" when none can be made.
std::string MakePrivateFolder(const std::string& prefix);
// A link named link that points at target; false when it cannot be made.
bool MakeLink(const std::string& target, const std::string& link);
// Removes the link, then the folder (only when empty).
void RemoveLinkAndFolder(const std::string& link, const std::string& folder);

bool SetEnv(const std::string& name, const std::string& value);
std::string GetEnv(const std::string& name);

// Whether the standard error / output stream is a terminal.
bool StderrIsTerminal();
bool StdoutIsTerminal();

}  // namespace qmxcli::os
