/*
 * Turns text taken from a request into an allow or refuse verdict, keeping no state between calls.
 * An action passes through the read check first and then through narrower ones, and the first
 * failure returns, so the order of the checks decides which status the client sees. Host and
 * origin text go through one parser, so both sides of the same-origin comparison are lowercased
 * and split alike. Every token comparison goes through one helper, which refuses an empty token
 * before comparing.
 */
#include "serve/access.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace qmxserve {

namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so a char above 127 must become unsigned first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host part of a Host header or an origin's authority: "127.0.0.1",
// "[::1]", "localhost"; and its port (0 when none).
bool SplitAuthority(const std::string& authority, std::string* host, unsigned* port) {
  std::string rest = authority;
  std::string hostPart;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    // The brackets stay part of the host, so the colons inside "[::1]:8080" are not taken for the
    // port separator; what remains is ":8080".
    hostPart = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    std::size_t colon = rest.find(':');
    hostPart = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon);
  }
  *port = 0;
  if (!rest.empty()) {
    // A colon and at most five digits: value cannot pass 99999 and so cannot overflow before the
    // 65535 check. "localhost:" is refused, as is an IPv6 address without brackets.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    unsigned value = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      value = value * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    if (value > 65535) return false;
    *port = value;
  }
  *host = Lower(hostPart);
  return !host->empty();
}

// Expects lowercase text. The digits-and-dots test matters: a DNS name such as "127.example.com"
// also starts with "127." but is no loopback address.
bool LoopbackName(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host == "::1" ||
         (host.rfind("127.", 0) == 0 && std::all_of(host.begin(), host.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
          }));
}

Verdict Refuse(int status, std::string reason) {
  return {false, status, std::move(reason)};
}

bool HasToken(const AccessPolicy& policy, const std::string& given) {
  // Two empty strings compare equal in SameSecret, so an absent token has to be refused here.
  return !given.empty() && SameSecret(given, policy.token);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  std::string host = Lower(address);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host == "::1" || LoopbackName(host);
}

std::optional<BindAddress> ParseBindAddress(const std::string& text) {
  std::string host;
  unsigned port = 0;
  if (text.find(':') == std::string::npos || text.back() == ':') return std::nullopt;
  if (!SplitAuthority(text, &host, &port)) return std::nullopt;
  // Brackets are dropped from the stored host: "[::1]:0" gives "::1" and port 0. SplitAuthority
  // never succeeds with an empty host, so front() is valid, but "[]" becomes empty here and needs
  // the next check.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return BindAddress{host, port};
}

Verdict CheckRead(const AccessPolicy& policy, const RequestFacts& request) {
  if (policy.token.empty()) {
    // Without a token only the loopback is served, and only under its own
    // names: a page whose name resolves to 127.0.0.1 sends its own name.
    std::string host;
    unsigned port = 0;
    if (!SplitAuthority(request.host, &host, &port) || !LoopbackName(host)) {
      return Refuse(403, "this server answers only requests to 127.0.0.1 or localhost");
    }
    return {true, 200, ""};
  }
  if (HasToken(policy, request.tokenHeader) || HasToken(policy, request.tokenCookie) ||
      HasToken(policy, request.tokenQuery)) {
    return {true, 200, ""};
  }
  return Refuse(401, "a token is required: open the address qmx serve printed (with ?token=)");
}

Verdict CheckAction(const AccessPolicy& policy, const RequestFacts& request) {
  if (request.method != "POST") return Refuse(405, "actions must be POST requests");
  Verdict read = CheckRead(policy, request);
  if (!read.allowed) return read;
  // CheckRead also accepts the cookie or the query. A browser attaches cookies by itself, so for
  // an action only the header counts.
  if (!policy.token.empty() && !HasToken(policy, request.tokenHeader)) {
    return Refuse(401, "actions need the token in the X-QMX-Token header");
  }
  // A browser names the page that sent the request; it must be this server's.
  if (!request.origin.empty()) {
    std::string originHost, host;
    unsigned originPort = 0, port = 0;
    const std::string prefix = "http://";
    std::string origin = Lower(request.origin);
    if (origin.rfind(prefix, 0) != 0 ||
        !SplitAuthority(origin.substr(prefix.size()), &originHost, &originPort) ||
        !SplitAuthority(request.host, &host, &port) || originHost != host ||
        (originPort ? originPort : 80) != (port ? port : 80)) {
      return Refuse(403, "cross-origin request refused");
    }
  }
  const std::string site = Lower(request.fetchSite);
  // An absent header passes, since clients other than browsers need not send it; "none" marks a
  // request the user started directly, not a page.
  if (!site.empty() && site != "same-origin" && site != "none") {
    return Refuse(403, "cross-origin request refused");
  }
  // A form of another site can post only form types, never JSON.
  if (Lower(request.contentType).rfind("application/json", 0) != 0) {
    return Refuse(415, "actions take a JSON body (Content-Type: application/json)");
  }
  return {true, 200, ""};
}

std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(at, end - at);
    std::size_t start = pair.find_first_not_of(' ');
    if (start != std::string::npos) pair = pair.substr(start);
    // Splits at the first "=" only, so a value may itself contain "=". With "a=1; qmx_token=x=y"
    // the second pair yields "x=y"; if a name repeats, the first one wins.
    std::size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
    at = end + 1;
  }
  return "";
}

bool UsableToken(const std::string& token) {
  if (token.size() < 8 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

std::string MakeToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Eight hex digits and the terminating null. Zero padding keeps each part at eight, so the
    // token has 32 characters and passes UsableToken.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Differences are only ever OR-ed in, and the loop runs over all of a with no early exit. The
  // modulo keeps the index inside a shorter b; unequal lengths have already set a bit, so a
  // repeated pattern such as "abab" against "ab" still fails.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return difference == 0;
}

}  // namespace qmxserve
