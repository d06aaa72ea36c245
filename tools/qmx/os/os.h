// The few services of the operating system the tool needs beyond the
// library: serial device checks, private folders and links, terminals,
// clocks. The tool's one portability layer: os_posix.cpp and os_win32.cpp
// implement it, and no other source of the tool calls the system directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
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

// Whether this process may read the file at path.
bool CanRead(const std::string& path);

// Makes a folder only this user can enter (an existing one is fine).
void MakeFolder(const std::string& path);
// The default folder for this user's files of the tool: $TMPDIR/qmx-<uid>.
std::string UserTempFolder();

// The calendar parts of seconds since 1970, in UTC or in this computer's
// time zone.
std::tm UtcParts(std::time_t seconds);
std::tm LocalParts(std::time_t seconds);

// Lets the terminal draw the escape sequences of the progress bar and the
// live tables (Windows consoles print them unless told); call once first.
void PrepareTerminal();

// Ctrl-C and termination requests call onInterrupt on a thread of their own,
// whichever thread the system picked; call before any other thread starts.
void WatchInterrupts(void (*onInterrupt)());

bool SetEnv(const std::string& name, const std::string& value);
std::string GetEnv(const std::string& name);

// Long-running front ends: large blocks go back to the system when freed
// (a burst of big messages must not leave the heap grown for good).
void LimitHeapRetention();

// TCP for qmx serve, which runs its own listening socket and accept loop.
// Sockets are plain descriptors; -1 is none.
// Listens on host:port (0: a free one) with room for backlog connections
// waiting; the socket, or -1 with error set. boundPort gets the port.
int ListenTcp(const std::string& host, unsigned port, int backlog, unsigned* boundPort,
              std::string* error);
// Waits at most waitMs for a connection: its socket (peer gets its address),
// or -1 when none came.
int AcceptTcp(int listener, int waitMs, std::string* peer);
// 1 when the socket can be read (or written), 0 when waitMs passed first, -1 on
// an error or a closed connection when writing.
int WaitSocket(int socket, bool forWrite, int waitMs);
// What recv / send return: bytes, 0 at the end, -1 on an error.
long ReadSocket(int socket, char* buffer, std::size_t size);
long WriteSocket(int socket, const char* data, std::size_t size);
// The address and port of either end.
void SocketAddress(int socket, bool peer, std::string* ip, int* port);
// Ends both directions (a thread blocked on it returns), then closes.
void ShutdownSocket(int socket);
void CloseSocket(int socket);

// Whether the standard error / output stream is a terminal.
bool StderrIsTerminal();
bool StdoutIsTerminal();

// TCP for the gateway (POSIX only: qmx.exe goes without it). Addresses are
// 16 bytes, IPv4 ones as IPv4-mapped IPv6 (::ffff:a.b.c.d).
using IpAddress = std::array<std::uint8_t, 16>;
// Parses "127.0.0.1" or "::1"; false for anything else.
bool ParseIpAddress(const std::string& text, IpAddress* address);
// A listening socket on host:port (port 0 picks a free one); -1 and why on
// failure. boundPort receives the port listened on.
int TcpListen(const std::string& host, int port, int* boundPort, std::string* error);
// Waits at most timeoutMs for a connection; -1 when none came.
int TcpAccept(int listener, int timeoutMs, IpAddress* peer, std::string* peerText);
// Reads up to size bytes, waiting at most timeoutMs for the first: the count
// read, 0 when the peer closed, -1 after the time-out, -2 on an error.
long TcpRead(int socket, void* data, std::size_t size, int timeoutMs);
// Writes all bytes, waiting at most timeoutMs in all; false when it could not.
bool TcpWriteAll(int socket, const void* data, std::size_t size, int timeoutMs);
// Wakes a thread blocked on the socket (its reads end) and frees it.
void TcpShutdown(int socket);
void TcpClose(int socket);

}  // namespace qmxcli::os
