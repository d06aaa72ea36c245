// Who may use the page: the rules the HTTP front applies to every request,
// kept apart from the server so that they can be tested on their own.
//
// - Bound to a loopback address without a token, the server answers only
//   requests whose Host names the loopback (a web page cannot reach it by
//   pointing its own name at 127.0.0.1).
// - With a token, every request must carry it: the cookie the page got when
//   it was opened with ?token=, the X-QMX-Token header, or the query.
// - An action (write, acknowledge, delete, recording, ...) must be a POST of
//   JSON with the token in X-QMX-Token (when a token is set) from a page of
//   this very origin: a browser names the page's origin in Origin and
//   Sec-Fetch-Site, and no other site's page can set the header.
#pragma once

#include <optional>
#include <string>

namespace qmxserve {

struct AccessPolicy {
  std::string token;     // "" = none
  bool loopback = true;  // bound to 127.0.0.1, ::1 or localhost
  unsigned port = 0;     // the port bound
};

// What the rules look at, taken from the request.
struct RequestFacts {
  std::string method;       // "GET", "POST", ...
  std::string host;         // Host header
  std::string origin;       // Origin header ("" when absent)
  std::string fetchSite;    // Sec-Fetch-Site header ("" when absent)
  std::string contentType;  // Content-Type header
  std::string tokenHeader;  // X-QMX-Token
  std::string tokenCookie;  // the qmx_token cookie
  std::string tokenQuery;   // ?token=
};

struct Verdict {
  bool allowed = false;
  int status = 403;    // HTTP status when refused
  std::string reason;  // why, for the answer's body
};

// The rules for reading (pages, events, state).
Verdict CheckRead(const AccessPolicy& policy, const RequestFacts& request);
// The rules for an action.
Verdict CheckAction(const AccessPolicy& policy, const RequestFacts& request);

// Whether a bind address is a loopback one.
bool IsLoopbackAddress(const std::string& address);
// "127.0.0.1:8080" into host and port; "[::1]:0" too. nullopt when malformed.
struct BindAddress {
  std::string host;
  unsigned port = 0;
};
std::optional<BindAddress> ParseBindAddress(const std::string& text);

// The value of one cookie in a Cookie header ("" when absent).
std::string CookieValue(const std::string& header, const std::string& name);
// Whether a token may be used: 8 to 128 of the characters an address carries
// as they are (letters, digits, "-", ".", "_", "~").
bool UsableToken(const std::string& token);
// A fresh random token (32 hex digits).
std::string MakeToken();
// Compares in time independent of where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace qmxserve
