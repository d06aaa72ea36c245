// The rules qmx serve applies to every request: the loopback's names, the
// token, and the same-origin rule for actions.
#include "serve/access.h"

#include <gtest/gtest.h>

#include <set>

namespace qmxserve {
namespace {

// Leaves origin, fetch metadata and tokens at their defaults, so a test sees the effect of the
// host and of whatever it sets itself.
RequestFacts Get(const std::string& host) {
  RequestFacts facts;
  facts.method = "GET";
  facts.host = host;
  return facts;
}

// Builds a request that meets every rule for an action. The origin is derived from the host, so
// the two agree for whichever host is passed, and a test can then spoil one field at a time.
RequestFacts SameOriginPost(const std::string& host = "127.0.0.1:8080") {
  RequestFacts facts;
  facts.method = "POST";
  facts.host = host;
  facts.origin = "http://" + host;
  facts.fetchSite = "same-origin";
  facts.contentType = "application/json";
  return facts;
}

TEST(Access, WithoutATokenOnlyTheLoopbacksOwnNamesAreServed) {
  const AccessPolicy policy{"", true, 8080};
  // The host is judged as a whole, not by how it starts: "127.0.0.1.evil.example" is refused.
  // Letter case is ignored, the port may be left out, and other 127.x.x.x addresses pass. A port
  // above 65535 or an unclosed bracket makes the host unusable.
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST:8080", true},
      {"[::1]:8080", true},
      {"127.0.0.1", true},
      {"127.1.2.3:8080", true},
      {"evil.example:8080", false},  // a name rebound to 127.0.0.1
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example:8080", false},
      {"", false},
      {"127.0.0.1:99999", false},
      {"[::1", false},
  };
  for (const Case& c : cases) {
    Verdict verdict = CheckRead(policy, Get(c.host));
    EXPECT_EQ(verdict.allowed, c.allowed) << c.host;
    if (!c.allowed) {
      EXPECT_EQ(verdict.status, 403) << c.host;
    }
  }
}

TEST(Access, WithATokenEveryRequestMustCarryIt) {
  const AccessPolicy policy{"0123456789abcdef", false, 8080};
  // For reads, any one of the three places is enough. The match must be exact, including length
  // and letter case.
  struct Case {
    const char* header;
    const char* cookie;
    const char* query;
    bool allowed;
  } cases[] = {
      {"0123456789abcdef", "", "", true},   {"", "0123456789abcdef", "", true},
      {"", "", "0123456789abcdef", true},   {"", "", "", false},
      {"0123456789abcde", "", "", false},    // a prefix
      {"0123456789abcdefX", "", "", false},  // longer
      {"0123456789abcdeF", "", "", false},  {"wrong", "wrong", "wrong", false},
  };
  for (const Case& c : cases) {
    // This is no loopback name, yet the cases with a right token pass: under this policy the token
    // decides, not the host.
    RequestFacts facts = Get("192.168.1.20:8080");
    facts.tokenHeader = c.header;
    facts.tokenCookie = c.cookie;
    facts.tokenQuery = c.query;
    Verdict verdict = CheckRead(policy, facts);
    EXPECT_EQ(verdict.allowed, c.allowed) << c.header << "|" << c.cookie << "|" << c.query;
    if (!c.allowed) {
      // A missing or wrong token gives 401, while a refused host gives 403.
      EXPECT_EQ(verdict.status, 401);
    }
  }
}

TEST(Access, ActionsArePostsOfJsonFromThisOrigin) {
  const AccessPolicy policy{"", true, 8080};
  struct Case {
    const char* what;
    RequestFacts facts;
    int status;  // 200 allowed
  };
  // Starts from a request that would be allowed and changes one aspect, so the expected status can
  // be traced to that change.
  auto with = [](auto change) {
    RequestFacts facts = SameOriginPost();
    change(facts);
    return facts;
  };
  // A wrong method gives 405, a wrong origin or host 403, a wrong content type 415. The origin
  // must match in scheme, host and port. JSON is demanded because a page on another site can post
  // form types and text/plain without a CORS preflight, but not JSON. In the last case Origin and
  // Host agree with each other, so the host rule has to catch it.
  const Case cases[] = {
      {"same origin", SameOriginPost(), 200},
      {"localhost", SameOriginPost("localhost:8080"), 200},
      {"no Origin, no fetch metadata (a script)",
       with([](RequestFacts& f) { f.origin.clear(), f.fetchSite.clear(); }), 200},
      {"GET", with([](RequestFacts& f) { f.method = "GET"; }), 405},
      {"another site", with([](RequestFacts& f) { f.origin = "http://evil.example"; }), 403},
      // An older browser sends the Origin but no fetch metadata: the Origin alone decides.
      {"another site, no fetch metadata", with([](RequestFacts& f) {
         f.origin = "http://evil.example";
         f.fetchSite.clear();
       }),
       403},
      {"same origin, no fetch metadata", with([](RequestFacts& f) { f.fetchSite.clear(); }), 200},
      {"another port", with([](RequestFacts& f) { f.origin = "http://127.0.0.1:9090"; }), 403},
      {"another scheme", with([](RequestFacts& f) { f.origin = "https://127.0.0.1:8080"; }), 403},
      {"opaque origin", with([](RequestFacts& f) { f.origin = "null"; }), 403},
      {"cross-site", with([](RequestFacts& f) { f.fetchSite = "cross-site"; }), 403},
      {"same-site, other origin", with([](RequestFacts& f) { f.fetchSite = "same-site"; }), 403},
      {"a form's type",
       with([](RequestFacts& f) { f.contentType = "application/x-www-form-urlencoded"; }), 415},
      {"text/plain (no-cors fetch)", with([](RequestFacts& f) { f.contentType = "text/plain"; }),
       415},
      {"JSON with charset",
       with([](RequestFacts& f) { f.contentType = "application/json; charset=utf-8"; }), 200},
      {"rebound name", SameOriginPost("evil.example:8080"), 403},
  };
  for (const Case& c : cases) {
    Verdict verdict = CheckAction(policy, c.facts);
    EXPECT_EQ(verdict.allowed ? 200 : verdict.status, c.status) << c.what << ": " << verdict.reason;
  }
}

TEST(Access, ActionsWithATokenNeedItInTheHeaderNotJustTheCookie) {
  const AccessPolicy policy{"s3cret", false, 8080};
  RequestFacts facts = SameOriginPost("10.0.0.5:8080");
  facts.tokenCookie = "s3cret";
  // A browser attaches cookies by itself, even to requests another page started, so the cookie
  // that is enough for a read does not authorize an action. The header has to be set deliberately.
  EXPECT_EQ(CheckAction(policy, facts).status, 401);
  facts.tokenHeader = "s3cret";
  EXPECT_TRUE(CheckAction(policy, facts).allowed);
  facts.origin = "http://10.0.0.6:8080";
  EXPECT_EQ(CheckAction(policy, facts).status, 403);
}

TEST(Access, BindAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"localhost:80", true, "localhost", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.5:1", true, "192.168.1.5", 1, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:80a", false, "", 0, false},
  };
  for (const Case& c : cases) {
    auto parsed = ParseBindAddress(c.text);
    // Has to be an ASSERT: the lines below dereference parsed, which is undefined when it is
    // empty.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(IsLoopbackAddress(parsed->host), c.loopback) << c.text;
  }
}

TEST(Access, CookiesAndTokens) {
  EXPECT_EQ(CookieValue("a=1; qmx_token=abc; b=2", "qmx_token"), "abc");
  EXPECT_EQ(CookieValue("qmx_token=abc", "qmx_token"), "abc");
  // Cookie names are compared whole: one of these ends with the wanted name and the other begins
  // with it.
  EXPECT_EQ(CookieValue("xqmx_token=abc; qmx_token_old=1", "qmx_token"), "");
  EXPECT_EQ(CookieValue("", "qmx_token"), "");
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    std::string token = MakeToken();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    tokens.insert(token);
  }
  // A set drops duplicates, so a size of 20 means that all the tokens differ.
  EXPECT_EQ(tokens.size(), 20u);
  for (const char* usable : {"s3cret-for.the_test~", "12345678", "0123456789abcdef0123"}) {
    EXPECT_TRUE(UsableToken(usable)) << usable;
  }
  // Eight characters suffice above, so "has space", "<script>" and "a;b=c;d;e" fail for their
  // characters, not their length. A ';' would end the value inside a Cookie header.
  for (const char* refused : {"short", "has space", "quote\"d", "<script>", "a;b=c;d;e", ""}) {
    EXPECT_FALSE(UsableToken(refused)) << refused;
  }
  // Generated tokens must pass the same check as those a user chooses.
  EXPECT_TRUE(UsableToken(MakeToken()));
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  EXPECT_FALSE(SameSecret("abc", ""));
}

}  // namespace
}  // namespace qmxserve
