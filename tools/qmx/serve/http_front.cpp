/*
 * Maps the page, its files and a JSON API onto the line keeper, the event hub and the optional
 * simulator. A request passes PreRouting first, which settles the access and the declared size of
 * actions, then reaches its route: reads check their access in the handler, actions arrive as
 * parsed objects through Action. Handlers run on the connections' threads, and most actions hand
 * their work to keeper.Call and answer with its result. Bind comes before Start, because it learns
 * the real port, on which the cookie's name and the access policy depend.
 */
#include "serve/http_front.h"

#include <httplib.h>

#include <thread>

#include "serve/event_hub.h"
#include "serve/guarded_server.h"
#include "serve/line_keeper.h"
#include "serve/page_assets.h"
#include "simulator.h"
#include "values/safe_json.h"
#include "values/value_check.h"

namespace qmxserve {

namespace {

// Pages of two servers on one host share their cookies: the port tells
// their tokens apart.
std::string TokenCookie(unsigned port) {
  return "qmx_token_" + std::to_string(port);
}

// Checked against the declared length in PreRouting and against the received bytes in Action,
// since a chunked body declares no length.
constexpr std::size_t kBodyLimit = 64 * 1024;

// The actions: the only requests that carry a body.
bool IsActionPath(const std::string& path) {
  // Must hold each path that is registered through Action: PreRouting answers a POST to any other
  // path with 404 before the routes are looked at.
  for (const char* action :
       {"/api/write", "/api/check", "/api/alarms/ack", "/api/alarms/delete-history",
        "/api/trend/start", "/api/trend/stop", "/api/watch", "/api/sim"}) {
    if (path == action) return true;
  }
  return false;
}

// Text a browser must not take for anything else, and no framing by other
// pages.
void CommonHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

const char* ContentType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  // With nosniff set, browsers refuse scripts and styles sent under another type, so these two
  // endings need their exact types.
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

RequestFacts Facts(const httplib::Request& req, const std::string& cookie) {
  // The library returns an empty string for a header that is absent, so the access rules see a
  // missing header and an empty one alike.
  RequestFacts facts;
  facts.method = req.method;
  facts.host = req.get_header_value("Host");
  facts.origin = req.get_header_value("Origin");
  facts.fetchSite = req.get_header_value("Sec-Fetch-Site");
  facts.contentType = req.get_header_value("Content-Type");
  facts.tokenHeader = req.get_header_value("X-QMX-Token");
  facts.tokenCookie = CookieValue(req.get_header_value("Cookie"), cookie);
  facts.tokenQuery = req.has_param("token") ? req.get_param_value("token") : "";
  return facts;
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(qmxcli::SafeDump(body), "application/json");
}

// A refusal before the body was read: the rest of the connection is not a request.
void RefuseAndClose(httplib::Response& res, int status, const std::string& reason) {
  // PreRouting refuses before the common headers are set, Action after it has set them. The
  // library's set_header adds rather than replaces, so without this check they would go out twice.
  if (!res.has_header("X-Frame-Options")) CommonHeaders(res);
  // Makes Serve leave its loop after this answer. Otherwise the unread bytes of the body would be
  // parsed as the next request; the header below tells the client the same.
  GuardedServer::CloseAfter();
  res.set_header("Connection", "close");
  SendJson(res, status, {{"ok", false}, {"error", reason}});
}

// An identifier from JSON: a number or a text "0x1104" / "4356".
std::optional<std::uint16_t> JsonId(const Json& value) {
  // 65535 is the largest identifier. The numbers 65536, -1 and 4356.0 all give an empty result,
  // the last because JSON holds it as a floating-point value.
  if (value.is_number_unsigned() && value.get<unsigned long long>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(value.get<unsigned long long>());
  }
  if (value.is_string()) {
    long long number = 0;
    if (qmxcli::ParseWholeInteger(value.get<std::string>(), &number) && number >= 0 &&
        number <= 0xFFFF) {
      return static_cast<std::uint16_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint16_t>> JsonIds(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint16_t> ids;
  for (const Json& item : value) {
    auto id = JsonId(item);
    // One bad item voids the whole list, so an action never runs on a part of what was asked. An
    // empty array is valid and gives an empty list.
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  // Replaces the first match alone and returns the text unchanged when there is none; a second
  // placeholder in the page would stay visible.
  std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

// What the handlers share. The keeper and the hub are held by reference and must outlive the
// front, whose Stop still closes the hub. sim is null when the controller is not a simulated one.
// port stays 0 until Bind has succeeded.
struct HttpFront::Impl {
  LineKeeper& keeper;
  EventHub& hub;
  AccessPolicy policy;
  qmxsim::Simulator* sim;
  GuardedServer server;
  std::string error;
  std::string host;
  unsigned port = 0;
  bool simPowered = true;
  bool simCable = true;
  // Guards simPowered and simCable, which handlers on several connection threads read and change.
  std::mutex simMutex;

  Impl(LineKeeper& k, EventHub& h, AccessPolicy p, qmxsim::Simulator* s)
      : keeper(k), hub(h), policy(std::move(p)), sim(s) {}

  bool AllowRead(const httplib::Request& req, httplib::Response& res);

  // Before any body is read: the access rules, the size, and no body where
  // no action takes one.
  httplib::Server::HandlerResponse PreRouting(const httplib::Request& req, httplib::Response& res);

  // An action: its body read up to the limit, parsed with the safe entry,
  // and a body of the wrong shape answered 400 with the action's usage.
  void Action(const std::string& path, const std::string& usage,
              std::function<void(const Json&, httplib::Response&)> handle);

  void Answer(httplib::Response& res, const ActionResult& result);

  void ServeAsset(const std::string& name, const httplib::Request& req, httplib::Response& res);

  Json SimState();

  void Routes();

  // The page and its files.
  void PageRoutes();

  // What the page shows: the state, the trend's records, the live events.
  void ReadRoutes();

  // Writes, their check, and the alarms' acknowledgement.
  void WriteRoutes();

  // The trend (a data set in place of the supervision) and the watch list.
  void TrendRoutes();

  // The built-in controller: switch it off and on, pull its cable, and
  // look at or change its variables directly (for checks and demos).
  void SimRoutes();

  bool AllowReadQuiet(const httplib::Request& req);
};

bool HttpFront::Impl::AllowRead(const httplib::Request& req, httplib::Response& res) {
  // Set before the verdict, so that a refusal carries these headers too. On false the answer is
  // already written, and the caller has only to return.
  CommonHeaders(res);
  Verdict verdict = CheckRead(policy, Facts(req, TokenCookie(port)));
  if (!verdict.allowed) SendJson(res, verdict.status, {{"ok", false}, {"error", verdict.reason}});
  return verdict.allowed;
}

httplib::Server::HandlerResponse HttpFront::Impl::PreRouting(const httplib::Request& req,
                                                             httplib::Response& res) {
  using Result = httplib::Server::HandlerResponse;
  // The library calls this once the headers are parsed, so the time for the body starts here and
  // not with the connection.
  GuardedServer::BodyBegins();
  // Whatever its value, this header announces a body. A POST that carries it has no length to
  // check here, and the reader in Action counts the bytes instead.
  const bool chunked = req.has_header("Transfer-Encoding");
  const std::string length = req.get_header_value("Content-Length");
  unsigned long long declared = 0;
  if (!length.empty()) {
    char* end = nullptr;
    declared = std::strtoull(length.c_str(), &end, 10);
    // strtoull stops at the first character that is no digit, so "12abc" leaves end at "a" and is
    // refused. It would turn "-1" into a huge number without complaint, hence the look at the
    // sign. A value too large for the type becomes the largest one and fails the checks below.
    if (*end != '\0' || length[0] == '-') {
      RefuseAndClose(res, 400, "Content-Length is not a number");
      return Result::Handled;
    }
  }
  if (req.method != "POST") {
    if (chunked || declared > 0) {
      RefuseAndClose(res, 400, "only actions (POST) carry a body");
      return Result::Handled;
    }
    // Lets the library go on to the routes. Access for reads is not settled here, so a new GET
    // route has to call AllowRead itself.
    return Result::Unhandled;
  }
  // Comes before the access check: an unknown action gets 404 whatever token it carries.
  if (!IsActionPath(req.path)) {
    RefuseAndClose(res, 404, "no such action");
    return Result::Handled;
  }
  Verdict verdict = CheckAction(policy, Facts(req, TokenCookie(port)));
  if (!verdict.allowed) {
    RefuseAndClose(res, verdict.status, verdict.reason);
    return Result::Handled;
  }
  // A declared length of 65536 passes; 65537 is refused while the body is still unread.
  if (declared > kBodyLimit) {
    RefuseAndClose(res, 413, "the body is larger than 64 KB");
    return Result::Handled;
  }
  return Result::Unhandled;
}

void HttpFront::Impl::Action(const std::string& path, const std::string& usage,
                             std::function<void(const Json&, httplib::Response&)> handle) {
  // A handler that takes a ContentReader gets the request before its body is read, which leaves
  // the limit, the failure and the answer to the code here.
  server.Post(path, [this, usage, handle](const httplib::Request&, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
    CommonHeaders(res);
    std::string text;
    bool tooLarge = false;
    // Returning false ends the reading. tooLarge then tells this case apart from a read that
    // failed or ran into the stream's deadline, as both make read false.
    const bool read = reader([&](const char* data, std::size_t size) {
      if (text.size() + size > kBodyLimit) {
        tooLarge = true;
        return false;
      }
      text.append(data, size);
      return true;
    });
    if (tooLarge || !read) {
      return RefuseAndClose(
          res, tooLarge ? 413 : 400,
          tooLarge ? "the body is larger than 64 KB" : "the body did not arrive in time");
    }
    // An empty body counts as {}, so actions without fields, such as /api/trend/stop, can be
    // posted with no body at all.
    auto body = qmxcli::ParseOutsideJson<Json>(text.empty() ? "{}" : text);
    if (!body.ok()) return SendJson(res, 400, {{"ok", false}, {"error", body.reason}});
    // The handlers look fields up by name, which the JSON library allows on objects alone; a list
    // or a plain number ends here.
    if (!body.value.is_object()) {
      return SendJson(res, 400, {{"ok", false}, {"error", "the body is not a JSON object"}});
    }
    // Conversions in the handlers throw on a wrong type: {"powered": "yes"} fails in get<bool>()
    // and becomes a 400 with the usage, instead of the 500 of the general exception handler.
    try {
      handle(body.value, res);
    } catch (const nlohmann::json::exception&) {
      SendJson(res, 400, {{"ok", false}, {"error", "a field has the wrong type: " + usage}});
    }
  });
}

void HttpFront::Impl::Answer(httplib::Response& res, const ActionResult& result) {
  SendJson(res, result.status, result.body);
}

void HttpFront::Impl::ServeAsset(const std::string& name, const httplib::Request& req,
                                 httplib::Response& res) {
  if (!AllowRead(req, res)) return;
  std::size_t count = 0;
  const PageAsset* assets = PageAssets(&count);
  for (std::size_t i = 0; i < count; ++i) {
    // Names are compared whole against the built-in table; no path of the file system is formed
    // from the request.
    if (name != assets[i].name) continue;
    std::string body(reinterpret_cast<const char*>(assets[i].bytes), assets[i].size);
    if (name == "index.html") {
      // The page sends the token with its actions; no other page can read it from here.
      body = Replace(body, "{{TOKEN}}", policy.token);
      // The script rule has no 'unsafe-inline', so the browser runs no script written into the
      // page itself: its code has to stay in files such as app.js. Styles may be inline, and
      // images may also be data: addresses.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                     "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'");
    }
    res.set_content(body, ContentType(name));
    return;
  }
  SendJson(res, 404, {{"ok", false}, {"error", "no such file"}});
}

Json HttpFront::Impl::SimState() {
  std::lock_guard<std::mutex> lock(simMutex);
  return {{"powered", simPowered}, {"cable", simCable}};
}

void HttpFront::Impl::Routes() {
  PageRoutes();
  ReadRoutes();
  WriteRoutes();
  TrendRoutes();
  SimRoutes();
}

void HttpFront::Impl::PageRoutes() {
  server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    // The access check comes before the cookie is set, so a wrong token in the query earns no
    // cookie and falls through to ServeAsset, which writes the refusal. After a right one the
    // redirect returns to "/" without the parameter and takes the path below. Scripts cannot read
    // an HttpOnly cookie, which is why the page gets its token through the placeholder as well.
    if (!policy.token.empty() && req.has_param("token") && AllowReadQuiet(req)) {
      // Keep the token in a cookie the page's own requests carry, and out of the address bar.
      res.set_header("Set-Cookie", TokenCookie(port) + "=" + policy.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/");
      CommonHeaders(res);
      return;
    }
    ServeAsset("index.html", req, res);
  });
  for (const char* name : {"app.js", "style.css", "dygraph.min.js", "dygraph.min.css"}) {
    // The handler runs long after this loop, so it captures a string of its own by value.
    std::string file = name;
    server.Get("/" + file, [this, file](const httplib::Request& req, httplib::Response& res) {
      ServeAsset(file, req, res);
    });
  }
}

void HttpFront::Impl::ReadRoutes() {
  server.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRead(req, res)) return;
    res.set_content(keeper.StateJson(), "application/json");
  });
  server.Get("/api/trend.csv", [this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRead(req, res)) return;
    res.set_header("Content-Disposition", "attachment; filename=\"qmx-trend.csv\"");
    res.set_content(keeper.TrendCsv(), "text/csv");
  });
  server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRead(req, res)) return;
    auto client = hub.Connect();
    if (!client) {
      SendJson(res, 503, {{"ok", false}, {"error", "too many open pages"}});
      return;
    }
    // Called once the client has its place in the hub; the 503 above is an ordinary answer after
    // which the connection may go on.
    GuardedServer::AnswerStreams();
    // Asks a proxy that knows this header to pass events on as they come instead of collecting
    // them.
    res.set_header("X-Accel-Buffering", "no");
    // The length of the stream is unknown, so it goes out in chunks. Both lambdas hold the
    // shared_ptr, which keeps the client alive after Publish has dropped it from the hub's list.
    // The second one runs when the response is done, and gives the place back.
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](std::size_t, httplib::DataSink& sink) {
          std::string out;
          // Returns within 5 s even without events, so a quiet stream still writes something
          // regularly and notices a browser that is gone. False here ends the answer.
          if (!client->Next(&out, 5000)) return false;
          // A comment keeps idle connections open through proxies.
          if (out.empty()) out = ": idle\n\n";
          return sink.write(out.data(), out.size());
        },
        [client](bool) { client->Leave(); });
  });
}

void HttpFront::Impl::WriteRoutes() {
  Action("/api/write", "write takes {id, value[, type]}",
         [this](const Json& body, httplib::Response& res) {
           // A missing field becomes null, which JsonId turns into an empty result, so an absent
           // id and a malformed one get the same 400.
           auto id = JsonId(body.value("id", Json()));
           const Json value = body.value("value", Json());
           const Json type = body.value("type", Json(""));
           // The value has to be a text: "21.5" passes, the bare number 21.5 does not. A missing
           // type is the empty text and passes.
           if (!id || !value.is_string() || !type.is_string()) {
             SendJson(res, 400, {{"ok", false}, {"error", "write takes {id, value[, type]}"}});
             return;
           }
           std::string typeText = type.get<std::string>();
           std::string valueText = value.get<std::string>();
           // The lambda copies the id and the texts, so the call needs none of this handler's
           // locals.
           Answer(res, keeper.Call([this, id, typeText, valueText] {
             return keeper.Write(*id, typeText, valueText);
           }));
         });
  // The check before the confirmation: a POST like the write (it reads the
  // table on the line thread), but nothing is sent to the controller.
  Action("/api/check", "check takes {id, value[, type]}",
         [this](const Json& body, httplib::Response& res) {
           // Takes the same shape as /api/write, so the page can post one body to both; a rule
           // changed in one has to change in the other.
           auto id = JsonId(body.value("id", Json()));
           const Json value = body.value("value", Json());
           const Json type = body.value("type", Json(""));
           if (!id || !value.is_string() || !type.is_string()) {
             SendJson(res, 400, {{"ok", false}, {"error", "check takes {id, value[, type]}"}});
             return;
           }
           std::string typeText = type.get<std::string>();
           std::string valueText = value.get<std::string>();
           Answer(res, keeper.Call([this, id, typeText, valueText] {
             return keeper.CheckWrite(*id, typeText, valueText);
           }));
         });
  Action("/api/alarms/ack", "ack takes {number} or {all: true}",
         [this](const Json& body, httplib::Response& res) {
           std::optional<std::uint16_t> number;
           const Json all = body.value("all", Json(false));
           if (!all.is_boolean()) {
             SendJson(res, 400, {{"ok", false}, {"error", "ack takes {number} or {all: true}"}});
             return;
           }
           // With {"all": true} number stays empty, and that is what Acknowledge gets; a number
           // sent along is ignored. With {} all is false and number is missing, so the answer is
           // 400 and not an acknowledgement of everything.
           if (!all.get<bool>()) {
             number = JsonId(body.value("number", Json()));
             if (!number) {
               SendJson(res, 400, {{"ok", false}, {"error", "ack takes {number} or {all: true}"}});
               return;
             }
           }
           Answer(res, keeper.Call([this, number] { return keeper.Acknowledge(number); }));
         });
  Action("/api/alarms/delete-history", "delete-history takes {}",
         [this](const Json&, httplib::Response& res) {
           Answer(res, keeper.Call([this] { return keeper.DeleteHistory(); }));
         });
}

void HttpFront::Impl::TrendRoutes() {
  Action(
      "/api/trend/start", "trend takes {counter, channels: [...]}",
      [this](const Json& body, httplib::Response& res) {
        auto counter = JsonId(body.value("counter", Json()));
        // A missing list is null and refused, while [] passes and reaches StartTrend as an empty
        // list.
        auto channels = JsonIds(body.value("channels", Json()));
        if (!counter || !channels) {
          SendJson(res, 400, {{"ok", false}, {"error", "trend takes {counter, channels: [...]}"}});
          return;
        }
        Answer(res, keeper.Call([this, counter, channels] {
          return keeper.StartTrend(*counter, *channels);
        }));
      });
  Action("/api/trend/stop", "trend/stop takes {}", [this](const Json&, httplib::Response& res) {
    Answer(res, keeper.Call([this] { return keeper.StopTrend(); }));
  });
  Action(
      "/api/watch", "watch takes {add: [...], remove: [...]}",
      [this](const Json& body, httplib::Response& res) {
        // Unlike the trend's channels, both lists default to an empty array, so a body may name
        // just one of them.
        auto add = JsonIds(body.value("add", Json::array()));
        auto remove = JsonIds(body.value("remove", Json::array()));
        if (!add || !remove) {
          SendJson(res, 400, {{"ok", false}, {"error", "watch takes {add: [...], remove: [...]}"}});
          return;
        }
        Answer(res, keeper.Call([this, add, remove] {
          // Both steps run inside one call, the removal first, so an id in both lists is removed
          // and then added again. The answer is that of AddWatch.
          if (!remove->empty()) keeper.RemoveWatch(*remove);
          return keeper.AddWatch(*add);
        }));
      });
}

void HttpFront::Impl::SimRoutes() {
  server.Get("/api/sim/variable", [this](const httplib::Request& req, httplib::Response& res) {
    if (!AllowRead(req, res)) return;
    if (!sim) {
      SendJson(res, 404, {{"ok", false}, {"error", "not a simulated controller"}});
      return;
    }
    // Wrapped as a JSON text so that the query follows the same rules as a body: "0x1104" and
    // "4356" name the same variable.
    auto id = JsonId(Json(req.get_param_value("id")));
    auto text = id ? sim->Text(*id) : std::nullopt;
    if (!text) {
      SendJson(res, 404, {{"ok", false}, {"error", "no such variable"}});
      return;
    }
    // JSON text has to be UTF-8, while the variable's bytes are Latin-1.
    SendJson(res, 200, {{"ok", true}, {"id", *id}, {"value", qmxcli::Latin1ToUtf8(*text)}});
  });
  Action("/api/sim", "sim takes {powered, cable, set: {id, value}}",
         [this](const Json& body, httplib::Response& res) {
           if (!sim) {
             SendJson(res, 404, {{"ok", false}, {"error", "not a simulated controller"}});
             return;
           }
           // The three fields are optional and taken in turn: {"cable": false} changes the line
           // and leaves the power as it was.
           if (body.contains("powered")) {
             bool on = body.at("powered").get<bool>();
             // The simulator's switch has the opposite sense: powered false means silent true.
             sim->SetSilent(!on);
             // Ends with this block. SimState below locks the same mutex, which a thread must not
             // take twice.
             std::lock_guard<std::mutex> lock(simMutex);
             simPowered = on;
           }
           if (body.contains("cable")) {
             bool in = body.at("cable").get<bool>();
             sim->SetLineUp(in);
             std::lock_guard<std::mutex> lock(simMutex);
             simCable = in;
           }
           if (body.contains("set")) {
             const Json& set = body.at("set");
             // Something other than an object yields no id and ends in the 400 below, with the
             // text for set rather than the general usage.
             auto id = set.is_object() ? JsonId(set.value("id", Json())) : std::nullopt;
             bool done = false;
             if (id && set.contains("value")) {
               const Json& value = set.at("value");
               // The controller keeps its texts as Latin-1 bytes.
               std::string bytes;
               // A number goes to SetNumber, a text to SetText if it can be written in Latin-1;
               // true, null or a list changes nothing and is refused.
               done = value.is_number() ? sim->SetNumber(*id, value.get<double>())
                      : value.is_string() && qmxcli::Utf8ToLatin1(value.get<std::string>(), &bytes)
                          ? sim->SetText(*id, bytes)
                          : false;
             }
             if (!done) {
               SendJson(res, 400,
                        {{"ok", false}, {"error", "set takes {id, value} of a known variable"}});
               return;
             }
           }
           Json state = SimState();
           // Published before "ok" is added, so the keeper gets the two switches alone and the
           // field stays in this answer.
           keeper.PublishSim(state);
           state["ok"] = true;
           SendJson(res, 200, state);
         });
}

bool HttpFront::Impl::AllowReadQuiet(const httplib::Request& req) {
  // The check of AllowRead without a touch on the response, so that the caller can still choose
  // what to send.
  return CheckRead(policy, Facts(req, TokenCookie(port))).allowed;
}

HttpFront::HttpFront(LineKeeper& keeper, EventHub& hub, AccessPolicy policy, qmxsim::Simulator* sim)
    : impl_(std::make_unique<Impl>(keeper, hub, std::move(policy), sim)) {
  // Serve ends a connection by its own count, 1000 by default. The library announces this number
  // to clients in its Keep-Alive header, so the two belong together.
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.set_payload_max_length(kBodyLimit);
  // The handlers hold this, so the front must stay at its address for as long as the server runs.
  impl_->server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return impl_->PreRouting(req, res);
      });
  // A client that asks before sending its body hears the refusal instead
  // of "100 Continue".
  impl_->server.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        using Result = httplib::Server::HandlerResponse;
        // A refusal's status, 413 for example, makes the library send the prepared response
        // without waiting for the body. After 100 the request goes on to normal routing, where
        // PreRouting runs a second time and the body's deadline starts anew.
        return impl_->PreRouting(req, res) == Result::Handled ? res.status : 100;
      });
  // Nothing of an exception's text goes to the client.
  impl_->server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        CommonHeaders(res);
        SendJson(res, 500, {{"ok", false}, {"error", "internal error"}});
      });
  // Before any connection is accepted, so the keeper has the switches when the first page asks for
  // the state.
  if (sim) impl_->keeper.PublishSim(impl_->SimState());
  impl_->Routes();
}

HttpFront::~HttpFront() {
  Stop();
}

bool HttpFront::Bind(const std::string& host, unsigned port) {
  impl_->host = host;
  std::string why;
  if (!impl_->server.Listen(host, port, &why)) {
    // With port 0 the system picks a free port, so the hint that the port is in use would mislead.
    impl_->error = port == 0 ? "cannot listen on " + host + ": " + why
                             : "cannot listen on " + host + ":" + std::to_string(port) +
                                   " (in use, or not an address of this machine): " + why;
    return false;
  }
  // The port really bound: for port 0 it differs from the argument. It goes into the policy as
  // well, which the access checks are given with each request.
  impl_->port = impl_->server.port();
  impl_->policy.port = impl_->port;
  return true;
}

unsigned HttpFront::port() const {
  return impl_->port;
}

const std::string& HttpFront::error() const {
  return impl_->error;
}

void HttpFront::Start() {
  impl_->server.Start();
  started_ = true;
}

void HttpFront::Stop() {
  // Without a Start there is no thread to end, and a socket that was only bound is closed by the
  // server's own destructor. A second call ends here too.
  if (!started_) return;
  started_ = false;
  // The open event streams end first, so that the server's threads can finish.
  impl_->hub.Close();
  impl_->server.Stop();
}

}  // namespace qmxserve
