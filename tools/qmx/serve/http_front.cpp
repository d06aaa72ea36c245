#include "http_front.h"

#include <httplib.h>

#include <thread>

#include "event_hub.h"
#include "line_keeper.h"
#include "page_assets.h"
#include "simulator.h"
#include "value_check.h"

namespace qmxserve {

namespace {

constexpr const char* kTokenCookie = "qmx_token";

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
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

RequestFacts Facts(const httplib::Request& req) {
  RequestFacts facts;
  facts.method = req.method;
  facts.host = req.get_header_value("Host");
  facts.origin = req.get_header_value("Origin");
  facts.fetchSite = req.get_header_value("Sec-Fetch-Site");
  facts.contentType = req.get_header_value("Content-Type");
  facts.tokenHeader = req.get_header_value("X-QMX-Token");
  facts.tokenCookie = CookieValue(req.get_header_value("Cookie"), kTokenCookie);
  facts.tokenQuery = req.has_param("token") ? req.get_param_value("token") : "";
  return facts;
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// An identifier from JSON: a number or a text "0x1104" / "4356".
std::optional<std::uint16_t> JsonId(const Json& value) {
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
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

struct HttpFront::Impl {
  LineKeeper& keeper;
  EventHub& hub;
  AccessPolicy policy;
  qmxsim::Simulator* sim;
  httplib::Server server;
  std::thread thread;
  std::string error;
  std::string host;
  unsigned port = 0;
  bool simPowered = true;
  bool simCable = true;
  std::mutex simMutex;

  Impl(LineKeeper& k, EventHub& h, AccessPolicy p, qmxsim::Simulator* s)
      : keeper(k), hub(h), policy(std::move(p)), sim(s) {}

  bool AllowRead(const httplib::Request& req, httplib::Response& res) {
    CommonHeaders(res);
    Verdict verdict = CheckRead(policy, Facts(req));
    if (!verdict.allowed) SendJson(res, verdict.status, {{"ok", false}, {"error", verdict.reason}});
    return verdict.allowed;
  }

  // The action's JSON body, or nullopt when the request was refused.
  std::optional<Json> AllowAction(const httplib::Request& req, httplib::Response& res) {
    CommonHeaders(res);
    Verdict verdict = CheckAction(policy, Facts(req));
    if (!verdict.allowed) {
      SendJson(res, verdict.status, {{"ok", false}, {"error", verdict.reason}});
      return std::nullopt;
    }
    Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      SendJson(res, 400, {{"ok", false}, {"error", "the body is not a JSON object"}});
      return std::nullopt;
    }
    return body;
  }

  void Answer(httplib::Response& res, const ActionResult& result) {
    SendJson(res, result.status, result.body);
  }

  void ServeAsset(const std::string& name, const httplib::Request& req, httplib::Response& res) {
    if (!AllowRead(req, res)) return;
    std::size_t count = 0;
    const PageAsset* assets = PageAssets(&count);
    for (std::size_t i = 0; i < count; ++i) {
      if (name != assets[i].name) continue;
      std::string body(reinterpret_cast<const char*>(assets[i].bytes), assets[i].size);
      if (name == "index.html") {
        // The page sends the token with its actions; no other page can read it from here.
        body = Replace(body, "{{TOKEN}}", policy.token);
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

  Json SimState() {
    std::lock_guard<std::mutex> lock(simMutex);
    return {{"powered", simPowered}, {"cable", simCable}};
  }

  void Routes() {
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      if (!policy.token.empty() && req.has_param("token") && AllowReadQuiet(req)) {
        // Keep the token in a cookie the page's own requests carry, and out of the address bar.
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + policy.token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect("/");
        CommonHeaders(res);
        return;
      }
      ServeAsset("index.html", req, res);
    });
    for (const char* name : {"app.js", "style.css", "dygraph.min.js", "dygraph.min.css"}) {
      std::string file = name;
      server.Get("/" + file, [this, file](const httplib::Request& req, httplib::Response& res) {
        ServeAsset(file, req, res);
      });
    }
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
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [client](std::size_t, httplib::DataSink& sink) {
            std::string out;
            if (!client->Next(&out, 5000)) return false;
            // A comment keeps idle connections open through proxies.
            if (out.empty()) out = ": idle\n\n";
            return sink.write(out.data(), out.size());
          },
          [client](bool) { client->Leave(); });
    });

    server.Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = AllowAction(req, res);
      if (!body) return;
      auto id = JsonId(body->value("id", Json()));
      if (!id || !(*body)["value"].is_string()) {
        SendJson(res, 400, {{"ok", false}, {"error", "write takes {id, value[, type]}"}});
        return;
      }
      std::string type = body->value("type", std::string());
      std::string value = (*body)["value"].get<std::string>();
      Answer(res, keeper.Call([this, id, type, value] { return keeper.Write(*id, type, value); }));
    });
    server.Post("/api/alarms/ack", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = AllowAction(req, res);
      if (!body) return;
      std::optional<std::uint16_t> number;
      if (!body->value("all", false)) {
        number = JsonId(body->value("number", Json()));
        if (!number) {
          SendJson(res, 400, {{"ok", false}, {"error", "ack takes {number} or {all: true}"}});
          return;
        }
      }
      Answer(res, keeper.Call([this, number] { return keeper.Acknowledge(number); }));
    });
    server.Post("/api/alarms/delete-history",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (!AllowAction(req, res)) return;
                  Answer(res, keeper.Call([this] { return keeper.DeleteHistory(); }));
                });
    server.Post("/api/trend/start", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = AllowAction(req, res);
      if (!body) return;
      auto counter = JsonId(body->value("counter", Json()));
      auto channels = JsonIds(body->value("channels", Json()));
      if (!counter || !channels) {
        SendJson(res, 400, {{"ok", false}, {"error", "trend takes {counter, channels: [...]}"}});
        return;
      }
      Answer(res, keeper.Call([this, counter, channels] {
        return keeper.StartTrend(*counter, *channels);
      }));
    });
    server.Post("/api/trend/stop", [this](const httplib::Request& req, httplib::Response& res) {
      if (!AllowAction(req, res)) return;
      Answer(res, keeper.Call([this] { return keeper.StopTrend(); }));
    });
    server.Post("/api/watch", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = AllowAction(req, res);
      if (!body) return;
      auto add = JsonIds(body->value("add", Json::array()));
      auto remove = JsonIds(body->value("remove", Json::array()));
      if (!add || !remove) {
        SendJson(res, 400, {{"ok", false}, {"error", "watch takes {add: [...], remove: [...]}"}});
        return;
      }
      Answer(res, keeper.Call([this, add, remove] {
        if (!remove->empty()) keeper.RemoveWatch(*remove);
        return keeper.AddWatch(*add);
      }));
    });

    // The built-in controller: switch it off and on, pull its cable, and
    // look at or change its variables directly (for checks and demos).
    server.Get("/api/sim/variable", [this](const httplib::Request& req, httplib::Response& res) {
      if (!AllowRead(req, res)) return;
      if (!sim) {
        SendJson(res, 404, {{"ok", false}, {"error", "not a simulated controller"}});
        return;
      }
      auto id = JsonId(Json(req.get_param_value("id")));
      auto text = id ? sim->GetText(*id) : std::nullopt;
      if (!text) {
        SendJson(res, 404, {{"ok", false}, {"error", "no such variable"}});
        return;
      }
      SendJson(res, 200, {{"ok", true}, {"id", *id}, {"value", *text}});
    });
    server.Post("/api/sim", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = AllowAction(req, res);
      if (!body) return;
      if (!sim) {
        SendJson(res, 404, {{"ok", false}, {"error", "not a simulated controller"}});
        return;
      }
      if (body->contains("powered")) {
        bool on = body->value("powered", true);
        sim->SetSilent(!on);
        std::lock_guard<std::mutex> lock(simMutex);
        simPowered = on;
      }
      if (body->contains("cable")) {
        bool in = body->value("cable", true);
        sim->SetLineUp(in);
        std::lock_guard<std::mutex> lock(simMutex);
        simCable = in;
      }
      if (body->contains("set")) {
        const Json& set = (*body)["set"];
        auto id = JsonId(set.value("id", Json()));
        bool done = false;
        if (id && set.contains("value")) {
          const Json& value = set["value"];
          done = value.is_number()   ? sim->SetNumber(*id, value.get<double>())
                 : value.is_string() ? sim->SetText(*id, value.get<std::string>())
                                     : false;
        }
        if (!done) {
          SendJson(res, 400,
                   {{"ok", false}, {"error", "set takes {id, value} of a known variable"}});
          return;
        }
      }
      Json state = SimState();
      keeper.PublishSim(state);
      state["ok"] = true;
      SendJson(res, 200, state);
    });
  }

  bool AllowReadQuiet(const httplib::Request& req) { return CheckRead(policy, Facts(req)).allowed; }
};

HttpFront::HttpFront(LineKeeper& keeper, EventHub& hub, AccessPolicy policy, qmxsim::Simulator* sim)
    : impl_(std::make_unique<Impl>(keeper, hub, std::move(policy), sim)) {
  // Every open page holds one connection for its events; the pool must have
  // room for them and for the page's other requests.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.set_payload_max_length(64 * 1024);
  if (sim) impl_->keeper.PublishSim(impl_->SimState());
  impl_->Routes();
}

HttpFront::~HttpFront() {
  Stop();
}

bool HttpFront::Bind(const std::string& host, unsigned port) {
  impl_->host = host;
  if (port == 0) {
    int bound = impl_->server.bind_to_any_port(host);
    if (bound <= 0) {
      impl_->error = "cannot listen on " + host;
      return false;
    }
    impl_->port = static_cast<unsigned>(bound);
  } else {
    if (!impl_->server.bind_to_port(host, static_cast<int>(port))) {
      impl_->error = "cannot listen on " + host + ":" + std::to_string(port) +
                     " (in use, or not an address of this machine)";
      return false;
    }
    impl_->port = port;
  }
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
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void HttpFront::Stop() {
  if (!impl_->thread.joinable()) return;
  // The open event streams end first, so that the server's threads can finish.
  impl_->hub.Close();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace qmxserve
