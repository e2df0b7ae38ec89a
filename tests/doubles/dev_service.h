// The local HTTPS service (tools/devservice/server.py) as a test fixture.
//
// The constructor starts the service as a child process on a free port of
// 127.0.0.1 with a fresh state folder (its own test CA), waits for its start
// line and throws std::runtime_error when it does not come in time. The
// destructor stops it (SIGTERM, then SIGKILL) and reaps it; should the test
// process die first, the service ends by itself when its standard input closes.
//
// Control calls go through support::HttpClient trusting the service's CA and
// throw std::runtime_error when the service answers anything but 2xx; they
// are meant for test bodies only. Safe to use from several threads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "doubles/temp_folder.h"
#include "support/http.h"

#ifndef CORVANE_SOURCE_DIR
#error "dev_service.h needs CORVANE_SOURCE_DIR (set by corvane_test)"
#endif

extern char** environ;

namespace test_doubles {

struct DevServiceOptions {
  // Path of the API origin below the server's root, and of the console origin.
  std::string api_prefix = "/agent-api";
  std::string console_prefix;
  // Route modules to load by name; empty loads every module in routes/.
  std::vector<std::string> routes;
  std::chrono::milliseconds start_timeout{20000};
};

struct RecordedRequest {
  long seq = 0;
  long connection = 0;  // number of the TLS connection it arrived on
  std::string method;
  std::string path;                                          // full path, without the query
  std::string query;                                         // raw query text
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // raw bytes

  const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

namespace dev_service_detail {

inline std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace dev_service_detail

class DevService {
 public:
  explicit DevService(DevServiceOptions options = {}) {
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/devservice/server.py";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script,
                                     "--port",
                                     "0",
                                     "--state",
                                     (state_.path() / "service").string(),
                                     "--api-prefix=" + options.api_prefix,
                                     "--console-prefix=" + options.console_prefix,
                                     "--exit-on-stdin-eof"};
    if (!options.routes.empty()) {
      std::string names;
      for (const auto& name : options.routes) names += (names.empty() ? "" : ",") + name;
      args.push_back("--routes=" + names);
    }
    spawn(args);
    const std::string line = read_start_line(options.start_timeout);
    nlohmann::json start;
    try {
      start = nlohmann::json::parse(line);
      port_ = start.at("port").get<int>();
      origin_ = start.at("origin").get<std::string>();
      api_origin_ = start.at("api_origin").get<std::string>();
      console_origin_ = start.at("console_origin").get<std::string>();
      ca_file_ = start.at("ca_file").get<std::string>();
    } catch (const std::exception& error) {
      stop();
      throw std::runtime_error("dev service: unreadable start line: " + line + " (" + error.what() +
                               ")");
    }
    ca_pem_ = dev_service_detail::read_all(ca_file_);
    auto client = support::HttpClient::build(client_options());
    if (!client.ok()) {
      stop();
      throw std::runtime_error("dev service: cannot build the control client");
    }
    control_.emplace(std::move(client.value()));
  }

  ~DevService() { stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", no trailing "/".
  const std::string& origin() const { return origin_; }
  // origin() followed by the API prefix (by default "/agent-api").
  const std::string& api_origin() const { return api_origin_; }
  const std::string& console_origin() const { return console_origin_; }
  std::string url(std::string_view path) const { return origin_ + std::string(path); }
  std::string api_url(std::string_view path) const { return api_origin_ + std::string(path); }
  std::string console_url(std::string_view path) const {
    return console_origin_ + std::string(path);
  }

  // The PEM text of the service's test CA, and the file it came from.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The folder that holds the CA, the keys and anything route modules keep.
  std::filesystem::path state_folder() const { return state_.path() / "service"; }

  // Client options that trust the service; other fields as given.
  support::HttpOptions client_options(support::HttpOptions base = {}) const {
    base.extra_ca_pem = ca_pem_;
    return base;
  }
  support::HttpClient client(support::HttpOptions base = {}) const {
    auto built = support::HttpClient::build(client_options(std::move(base)));
    if (!built.ok()) throw std::runtime_error("dev service: cannot build a client");
    return std::move(built.value());
  }

  // ---- control API (see tools/devservice/README.md) ----

  // Forgets rules, recorded requests, queues and route-module state.
  void reset() { control("POST", "/reset", nlohmann::json::object()); }

  // Appends one scripted rule (or an array of rules); answers their ids.
  std::vector<int> add_rule(const nlohmann::json& rule) {
    return control("POST", "/rules", rule).at("ids").get<std::vector<int>>();
  }
  nlohmann::json rules() {
    nlohmann::json answer = control("GET", "/rules");
    return answer.at("rules");
  }

  // Every recorded request (control calls excluded), oldest first.
  std::vector<RecordedRequest> requests(std::string_view path_prefix = {}) {
    std::string path = "/requests";
    if (!path_prefix.empty()) path += "?path_prefix=" + std::string(path_prefix);
    std::vector<RecordedRequest> out;
    const nlohmann::json answer = control("GET", path);
    for (const auto& entry : answer.at("requests")) {
      RecordedRequest r;
      r.seq = entry.at("seq").get<long>();
      r.connection = entry.at("connection").get<long>();
      r.method = entry.at("method").get<std::string>();
      r.path = entry.at("path").get<std::string>();
      r.query = entry.at("query").get<std::string>();
      for (const auto& pair : entry.at("headers")) {
        r.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
      r.body = dev_service_detail::base64_decode(entry.at("body_base64").get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }

  // TLS connections that completed a handshake since start (control
  // connections included), and handshakes that failed.
  long accepted_connections() { return control("GET", "/connections").at("accepted").get<long>(); }
  long failed_handshakes() {
    return control("GET", "/connections").at("failed_handshakes").get<long>();
  }

  // Appends an item to a named queue that long-poll routes take from.
  void queue(std::string_view name, const nlohmann::json& item) {
    control("POST", "/queue/" + std::string(name), nlohmann::json{{"item", item}});
  }
  nlohmann::json queued(std::string_view name) {
    nlohmann::json answer = control("GET", "/queue/" + std::string(name));
    return answer.at("items");
  }

  // A route module's state: read it, or merge keys into it.
  nlohmann::json module_state(std::string_view module) {
    return control("GET", "/state/" + std::string(module));
  }
  nlohmann::json merge_module_state(std::string_view module, const nlohmann::json& values) {
    return control("POST", "/state/" + std::string(module), values);
  }

  // Any control call: `path` below "/__control"; answers the parsed JSON.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    support::HttpRequest request;
    request.method = method;
    request.url = origin_ + "/__control" + path;
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = support::SecretText(body->dump());
    }
    auto answer = control_->send(request);
    if (!answer.ok()) {
      throw std::runtime_error("dev service: control call " + path + " failed (kind " +
                               std::to_string(static_cast<int>(answer.error().kind)) + ")");
    }
    const std::string text(answer->body.view());
    if (answer->status < 200 || answer->status > 299) {
      throw std::runtime_error("dev service: control call " + path + " answered " +
                               std::to_string(answer->status) + ": " + text);
    }
    return nlohmann::json::parse(text);
  }

 private:
  void spawn(const std::vector<std::string>& args) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("dev service: pipe failed");
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("dev service: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of the test reaches the service: the HTTP library's
    // sockets are not close-on-exec, and a service holding a copy of another
    // service's connection would keep it open after the test closed it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The service starts with default signal handling and nothing blocked,
    // whatever the test's thread has set, so that SIGTERM stops it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdout_fd_ = out[0];
    stdin_fd_ = in[1];
    if (spawned != 0) {
      pid_ = -1;
      close_pipes();
      throw std::runtime_error("dev service: cannot start /usr/bin/python3");
    }
  }

  std::string read_start_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop();
        throw std::runtime_error("dev service: no start line in time");
      }
      pollfd fd{stdout_fd_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        stop();
        throw std::runtime_error("dev service: ended before it started (see its stderr above)");
      }
      line.append(buffer, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
  }

  void close_pipes() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
  }

  void stop() {
    control_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool reaped = false;
      while (!reaped && std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
          reaped = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
    close_pipes();
  }

  TempFolder state_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string origin_;
  std::string api_origin_;
  std::string console_origin_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
  std::optional<support::HttpClient> control_;
};

}  // namespace test_doubles
