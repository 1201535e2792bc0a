#include "execution/transport.hpp"

#include <curl/curl.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "execution/tls.hpp"

namespace quorvane::execution {

namespace {

constexpr int MAX_REDIRECTS = 30;
constexpr size_t MAX_BODY_BYTES = 256u * 1024u * 1024u;

class SystemClock : public TransportClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Loopback, private, link-local, shared, unspecified and multicast/reserved
// addresses: never a redirect target.
bool is_private_address(const std::string& text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return true;  // unreadable: refuse
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    } else {
      if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_site_local() ||
          v6.is_multicast())
        return true;
      auto bytes = v6.to_bytes();
      if ((bytes[0] & 0xFE) == 0xFC) return true;  // fc00::/7 unique local
      return false;
    }
  }
  auto b = addr.to_v4().to_bytes();
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return true;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return true;  // 100.64.0.0/10
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 192 && b[1] == 0 && b[2] == 0) return true;
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return true;  // benchmarking 198.18.0.0/15
  if (b[0] >= 224) return true;                          // multicast, reserved, broadcast
  return false;
}

// "scheme://host:port" of a URL, lower-cased; "" when unreadable.
std::string url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    out = lower(std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : ""));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// One hop's per-transfer state seen by the libcurl callbacks.
struct HopState {
  bool refuse_private = false;
  std::string refused_ip;
  std::string body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  size_t n = size * count;
  if (hop->body.size() + n > MAX_BODY_BYTES) {
    hop->too_large = true;
    return 0;
  }
  hop->body.append(data, n);
  return n;
}

int check_peer(void* user, char* primary_ip, char*, int, int) {
  auto* hop = static_cast<HopState*>(user);
  if (hop->refuse_private && primary_ip && is_private_address(primary_ip)) {
    hop->refused_ip = primary_ip;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}


struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An attempt that ended without a usable response.
struct AttemptFailed {
  std::string text;
};

}  // namespace

std::shared_ptr<TransportClock> TransportClock::system() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string HttpResponse::text() const { return core::utf8_lossy(body); }

Json HttpResponse::json() const {
  Json value;
  try {
    value = Json::parse(text());
  } catch (const std::exception&) {
    throw TransportError("invalid_json", "官方接口未返回 JSON：" + url);
  }
  if (!value.is_object()) throw TransportError("invalid_json", "官方接口 JSON 结构无效：" + url);
  return value;
}

struct PlatformTransport::Impl {
  std::shared_ptr<TransportClock> clock;
  std::mutex pacing_mutex;
  bool has_last = false;
  std::chrono::steady_clock::time_point last_response;

  // Connections, TLS sessions and DNS answers shared by this instance's
  // requests (possibly from several threads).
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  Impl() {
    global_init();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
  }
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }

  // Easy handles are kept for reuse; each is reset before it serves again.
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // An easy handle borrowed for one hop.
  struct Lease {
    explicit Lease(Impl& owner) : impl(owner), handle(owner.acquire()) {}
    ~Lease() {
      if (handle) impl.release(handle);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Impl& impl;
    CURL* handle;
  };

  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(idle_mutex);
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  void pace(double min_interval) {
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard lock(pacing_mutex);
      if (has_last) {
        auto due = last_response + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(min_interval));
        auto now = clock->now();
        if (now < due) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
      }
    }
    if (wait.count() > 0) clock->sleep_for(wait);
  }

  void mark_response() {
    std::lock_guard lock(pacing_mutex);
    last_response = clock->now();
    has_last = true;
  }
};

PlatformTransport::PlatformTransport(double timeout, int attempts, double min_interval,
                                     std::shared_ptr<TransportClock> clock)
    : timeout_(timeout), attempts_(attempts < 1 ? 1 : attempts), min_interval_(min_interval),
      impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : TransportClock::system();
}

PlatformTransport::~PlatformTransport() = default;

TlsVerify PlatformTransport::tls_verify() { return tls::resolve_tls_verify(); }

HttpResponse PlatformTransport::get(const std::string& url, const HttpHeaders& headers) {
  return request("GET", url, "", headers);
}

Json PlatformTransport::get_json(const std::string& url, const HttpHeaders& headers) {
  return get(url, headers).json();
}

Json PlatformTransport::post_json(const std::string& url, const Json& payload, const HttpHeaders& headers) {
  HttpHeaders h;
  for (const auto& [name, value] : headers) {
    if (lower(name) != "content-type") h[name] = value;
  }
  h["Content-Type"] = "application/json";
  return request("POST", url, core::dump_json(payload), h).json();
}

HttpResponse PlatformTransport::request(const std::string& method, const std::string& url, const std::string& body,
                                        const HttpHeaders& headers) {
  // The header list: Chrome's defaults in their order, a caller's header
  // replacing the default of the same name, the caller's others after them.
  std::map<std::string, std::pair<std::string, std::string>> caller;  // lower name -> (name, value)
  for (const auto& [name, value] : headers) {
    // A line break inside a header would start a header of its own.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    caller[lower(name)] = {name, value};
  }
  std::vector<std::pair<std::string, std::string>> ordered;
  std::string accept_encoding = tls::accept_encoding();
  for (const auto& [name, value] : tls::chrome_headers()) {
    auto it = caller.find(lower(name));
    std::pair<std::string, std::string> h = it == caller.end() ? std::make_pair(name, value) : it->second;
    if (it != caller.end()) caller.erase(it);
    if (lower(h.first) == "accept-encoding") {
      accept_encoding = h.second;  // handed to libcurl so that it decodes what it asked for
      continue;
    }
    ordered.push_back(std::move(h));
  }
  for (const auto& [key, h] : headers) {
    auto it = caller.find(lower(key));
    if (it != caller.end()) {
      ordered.push_back(it->second);
      caller.erase(it);
    }
  }
  ordered.emplace_back("Expect", "");

  std::string last_error = "unknown error";
  for (int attempt = 1; attempt <= attempts_; ++attempt) {
    impl_->pace(min_interval_);
    try {
      std::string current_url = url;
      std::string current_method = method;
      std::string current_body = body;
      auto current_headers = ordered;
      TlsVerify verify;
      try {
        verify = tls_verify();
      } catch (const std::exception& e) {
        throw AttemptFailed{e.what()};
      }
      for (int hop = 0;; ++hop) {
        std::unique_ptr<curl_slist, SlistFree> list;
        for (const auto& [name, value] : current_headers) {
          std::string line = value.empty() && lower(name) != "expect" ? name + ";" : name + ": " + value;
          if (lower(name) == "expect") line = "Expect:";
          curl_slist* appended = curl_slist_append(list.get(), line.c_str());
          if (!appended) throw AttemptFailed{"out of memory"};
          list.release();
          list.reset(appended);
        }
        Impl::Lease easy(*impl_);
        if (!easy.handle) throw AttemptFailed{"cannot create an HTTP handle"};
        CURL* c = easy.handle;
        HopState state;
        state.refuse_private = hop > 0;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, current_url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        long timeout_ms = static_cast<long>(timeout_ * 1000.0);
        if (timeout_ms < 1) timeout_ms = 1;
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &check_peer);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &state);
        if (impl_->share) curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
        tls::apply_tls(c, verify);
        if (current_method == "POST") {
          curl_easy_setopt(c, CURLOPT_POST, 1L);
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(current_body.size()));
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, current_body.c_str());
        } else if (current_method != "GET") {
          curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, current_method.c_str());
        } else {
          curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }

        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
          if (!state.refused_ip.empty()) {
            throw AttemptFailed{"redirect to a private or loopback address refused: " + state.refused_ip};
          }
          if (state.too_large) throw AttemptFailed{"response body too large"};
          std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
          throw AttemptFailed{text};
        }
        impl_->mark_response();
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                        location != nullptr && location[0] != '\0';
        if (redirect) {
          if (hop >= MAX_REDIRECTS) throw AttemptFailed{"Exceeded 30 redirects."};
          std::string next = location;
          std::string scheme = lower(next.substr(0, next.find(':')));
          if (scheme != "http" && scheme != "https") throw AttemptFailed{"redirect to an unsupported scheme"};
          if (status == 303 || ((status == 301 || status == 302) && current_method == "POST")) {
            current_method = "GET";
            current_body.clear();
            std::erase_if(current_headers, [](const auto& h) {
              std::string n = lower(h.first);
              return n == "content-type" || n == "content-length";
            });
          }
          // Credentials stay with the origin they were meant for.
          if (url_origin(next) != url_origin(current_url)) {
            std::erase_if(current_headers, [](const auto& h) {
              std::string n = lower(h.first);
              return n == "authorization" || n == "cookie" || n == "proxy-authorization";
            });
          }
          current_url = std::move(next);
          continue;
        }
        if (status >= 400) {
          throw TransportError("http_error", "官方接口返回 HTTP " + std::to_string(status) + "：" + url);
        }
        HttpResponse response;
        response.url = url;
        response.status = static_cast<int>(status);
        response.body = std::move(state.body);
        return response;
      }
    } catch (const AttemptFailed& failure) {
      last_error = failure.text;
      if (attempt < attempts_) {
        impl_->clock->sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(0.8 * attempt)));
      }
    }
  }
  throw TransportError("network_error", "官方接口网络失败：" + url + "；" + last_error);
}

}  // namespace quorvane::execution
