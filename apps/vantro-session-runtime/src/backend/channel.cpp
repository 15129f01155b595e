/*
 * Turns an Ostrel URL into a connected gRPC channel. connect_ostrel_channel parses the URL,
 * collects target, credentials and channel arguments in a ChannelPlan, and looks up a proxy in the
 * environment. Without a proxy it connects directly; with one it first probes the tunnel, then
 * connects through it, and falls back to a direct attempt if either step fails. The attempts share
 * wait_channel_ready, a coroutine that sleeps between state changes. Those changes arrive on one
 * process-wide completion queue, served by a detached thread that lives until the process ends.
 */
#include "vantro/session_runtime/backend/channel.hpp"

#include <curl/curl.h>
#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "grpc_bridge.hpp"
#include "kavlo/base/log.hpp"
#include "kavlo/base/thread.hpp"
#include "kavlo/base/utf8.hpp"
#include "vantro/session_runtime/backend/endpoint.hpp"
#include "vantro/session_runtime/types/backend_errors.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime::backend {

namespace {
constexpr const char* kTarget = "vantro_session_runtime::ostrel_grpc";

// --- libcurl URL API -----------------------------------------------------------

struct CurlUrl {
  // The struct owns this handle and frees it in the destructor; the strings handed out by part()
  // are copies and may outlive it.
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart p, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

kavlo::Error curl_url_error(CURLUcode rc) { return kavlo::Error(curl_url_strerror(rc)); }

// Default ports for a proxy URL that names none. A scheme outside this list gives nullopt, and
// resolve_grpc_proxy then insists on a written port.
std::optional<uint16_t> known_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A missing port and an unusable one both give nullopt, so a caller that must tell them apart
// checks for the part first, as parse_backend_url does. The range test comes before the cast
// because 65536 would otherwise wrap to 0.
std::optional<uint16_t> explicit_port(const CurlUrl& u) {
  auto p = u.part(CURLUPART_PORT);
  if (!p) return std::nullopt;
  auto n = parse_unsigned_decimal(*p);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

// Standard padded alphabet, used for the Basic proxy credentials. Each group of three bytes
// becomes four characters of six bits: "a:b" gives "YTpi". The uint8_t casts matter because a
// plain char may be signed, and a negative value would spill ones into the higher bits.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One or two bytes are left over. The missing ones count as zero bits and the output is padded
  // to four characters: "a:" gives "YTo=", and a single byte ends in "==".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The first of two proxy variables that is set and not blank, lossy UTF-8, trimmed.
std::optional<std::string> proxy_variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string s = kavlo::lossy_utf8(v);
    std::string_view t = trim_whitespace(s);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// --- trust roots ---------------------------------------------------------------

void read_pem_certs(const std::filesystem::path& file, NativeRoots& out) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened adds no certificates and leaves error_count as it was.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The BIO reads straight from text without copying it, so text has to stay alive and unchanged
  // until BIO_free below.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Null means either that no certificate block is left or that a block could not be parsed; the
    // error check after the loop tells the two apart.
    if (!cert) break;
    BIO* mem = BIO_new(BIO_s_mem());
    // Each certificate is written out again from its parsed form, so comments and other text
    // between the blocks of the source file do not reach the result.
    if (mem && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      // data points into the buffer owned by mem, so the bytes are copied out before mem is freed.
      out.pem.append(data, static_cast<std::size_t>(n));
      ++out.cert_count;
    } else {
      ++out.error_count;
    }
    BIO_free(mem);
    X509_free(cert);
  }
  // A failure other than the end of the file counts as one load error.
  unsigned long err = ERR_peek_last_error();
  // OpenSSL reports running out of PEM blocks as PEM_R_NO_START_LINE, which is the normal way for
  // the loop to end and is therefore not counted.
  if (err && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) ++out.error_count;
  // The error queue belongs to the thread, so the expected end-of-input entry is removed here
  // instead of being left for later OpenSSL or TLS work on the same thread to find.
  ERR_clear_error();
  BIO_free(bio);
}

// A file that cannot be opened gives an empty string, with no error reported to the caller.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gRPC's own root set, the web-PKI roots it ships.
std::string webpki_roots_pem() {
  // A non-empty variable decides alone: if the file it names cannot be read, the fixed path below
  // is not tried.
  if (const char* p = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"); p && *p) return read_file(p);
  return read_file("/usr/share/grpc/roots.pem");
}

std::string connectivity_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// Deadlines are kept on the steady clock but the completion queue is given system time, so the
// remaining time is carried over: a deadline 250 ms away becomes system now plus 250 ms. One that
// has passed becomes now, which makes the notification fire at once.
std::chrono::system_clock::time_point to_system(std::chrono::steady_clock::time_point t) {
  auto left = t - std::chrono::steady_clock::now();
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// gRPC takes these settings as int. Zero and negative durations become 1 ms, and anything above
// the int maximum is cut to it instead of wrapping.
int clamp_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 1, std::numeric_limits<int>::max()));
}

// --- the process-wide completion queue for state notifications ---------------------

class StateWatcher {
 public:
  // The first call creates the watcher and starts its thread; initialization of a local static is
  // thread-safe, so concurrent first calls still share one instance.
  static StateWatcher& get() {
    // Never destroyed: its thread serves notifications until the process ends.
    static auto* w = new StateWatcher();
    return *w;
  }
  // Arms a single notification: done is called once, with true if the state moved away from last
  // and false if the deadline came first. To keep watching, the caller has to arm again.
  void watch(const std::shared_ptr<grpc::Channel>& ch, grpc_connectivity_state last,
             std::chrono::system_clock::time_point deadline, std::function<void(bool)> done) {
    // The completion queue carries a bare pointer, so ownership leaves this function here and is
    // taken back by the unique_ptr in the watcher thread.
    auto* tag = new Tag{std::move(done), ch};
    ch->NotifyOnStateChange(last, deadline, &cq_, tag);
  }

 private:
  struct Tag {
    std::function<void(bool)> done;
    std::shared_ptr<grpc::Channel> keep;  // the channel outlives its notification
  };
  StateWatcher() {
    // Capturing this in a detached thread works because the instance from get() is not destroyed.
    kavlo::spawn_named("ostrel-grpc-watch", [this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        std::unique_ptr<Tag> t(static_cast<Tag*>(tag));
        // The callback runs on the one watcher thread, so a slow or blocking callback delays the
        // notifications of all other channels.
        t->done(ok);
      }
    }).detach();
  }
  // Not shut down here, so Next keeps blocking for the next tag and the thread's loop goes on.
  grpc::CompletionQueue cq_;
};

}  // namespace

namespace detail {
// Makes the watcher, which is local to this source, reachable through a declared function.
void notify_on_state_change(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state last,
                            std::chrono::system_clock::time_point deadline, std::function<void(bool)> done) {
  StateWatcher::get().watch(channel, last, deadline, std::move(done));
}
}  // namespace detail

kavlo::Result<BackendUrl> parse_backend_url(std::string_view url) {
  CurlUrl u;
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return kavlo::fail(curl_url_error(rc));
  BackendUrl out;
  out.scheme = u.part(CURLUPART_SCHEME).value_or("");
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto host = u.part(CURLUPART_HOST);
  if (!host || host->empty()) return kavlo::fail("URL has no host");
  out.host = *host;
  // Presence is tested separately because explicit_port gives nullopt for a bad port too; a bad
  // one must be an error and not fall through to the scheme's default.
  if (u.part(CURLUPART_PORT)) {
    auto p = explicit_port(u);
    if (!p) return kavlo::fail("URL has an invalid port");
    out.port = *p;
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    return kavlo::fail(fmt::format("unsupported URL scheme \"{}\"", out.scheme));
  }
  return out;
}

// Three outcomes: an error when a proxy is configured but its URL is unusable, an empty optional
// when the connection should be direct, or a filled ProxyConfig. The target's scheme selects the
// variable pair, and the lowercase name wins over the uppercase one. No exclusion list such as
// NO_PROXY is consulted.
kavlo::Result<std::optional<ProxyConfig>> resolve_grpc_proxy(std::string_view url) {
  CurlUrl target;
  std::string text(url);
  if (CURLUcode rc = curl_url_set(target.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return kavlo::fail(curl_url_error(rc).context("Invalid Ostrel gRPC URL"));
  std::string scheme = target.part(CURLUPART_SCHEME).value_or("");
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> value;
  if (scheme == "http")
    value = proxy_variable("http_proxy", "HTTP_PROXY");
  else if (scheme == "https")
    value = proxy_variable("https_proxy", "HTTPS_PROXY");
  if (!value) return std::optional<ProxyConfig>{};
  if (value->find("://") == std::string::npos) *value = "http://" + *value;

  CurlUrl p;
  if (CURLUcode rc = curl_url_set(p.h, CURLUPART_URL, value->c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    // The proxy URL may carry credentials: only libcurl's reason goes out.
    return kavlo::fail(curl_url_error(rc).context("Invalid proxy URL"));
  }
  auto host = p.part(CURLUPART_HOST);
  if (!host || host->empty()) return kavlo::fail("Proxy URL is missing a host");
  std::string pscheme = p.part(CURLUPART_SCHEME).value_or("");
  for (auto& c : pscheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<uint16_t> port = explicit_port(p);
  if (!port) port = known_port(pscheme);
  if (!port) return kavlo::fail("Proxy URL has no port");
  // libcurl returns an IPv6 host with its brackets. They are kept here because connect_with puts
  // the host back into a URL; probe_proxy_tunnel strips them for name resolution.
  ProxyConfig cfg{*host, *port, std::nullopt};
  // User and password exactly as written (percent-encoding kept).
  auto user = p.part(CURLUPART_USER);
  // A password without a user name is ignored. A user without a password is sent with the colon
  // and an empty password, so "a" is encoded as "a:".
  if (user && !user->empty()) {
    auto password = p.part(CURLUPART_PASSWORD).value_or("");
    cfg.authorization = "Basic " + base64(*user + ":" + password);
  }
  return std::optional<ProxyConfig>(std::move(cfg));
}

// The platform's default certificate file is read only if both variables are unset or empty. If
// both are set, both sources are loaded, and a certificate found in each is counted twice.
NativeRoots load_native_roots() {
  NativeRoots out;
  std::error_code ec;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file) {
    read_pem_certs(file, out);
  } else if (!(dir && *dir)) {
    read_pem_certs(X509_get_default_cert_file(), out);
  }
  if (dir && *dir) {
    // Errors land in ec instead of being thrown, so a directory that cannot be opened contributes
    // no certificates. The regular-file test follows symbolic links, so linked certificates are
    // loaded as well.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) read_pem_certs(it->path(), out);
  }
  return out;
}

// Succeeds once the channel is READY and gives up at the first TRANSIENT_FAILURE, without waiting
// for gRPC's own retry. The channel is taken by value so that the coroutine keeps it alive while
// suspended.
asio::awaitable<kavlo::Status> wait_channel_ready(ChannelPtr channel, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A notification says only that the state changed or time ran out, so each pass reads the
    // state afresh. Passing true makes an idle channel start connecting; a usual run is IDLE,
    // CONNECTING, READY.
    grpc_connectivity_state s = channel->GetState(/*try_to_connect=*/true);
    if (s == GRPC_CHANNEL_READY) co_return kavlo::Status{};
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN)
      co_return kavlo::fail(fmt::format("transport error: connection failed (channel {})", connectivity_name(s)));
    // Checked after the state, so a channel that became ready right at the deadline still counts
    // as connected.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return kavlo::fail(fmt::format("transport error: timed out while connecting (channel {})", connectivity_name(s)));
    co_await detail::await_callback<bool>([&](auto done) {
      detail::notify_on_state_change(channel, s, to_system(deadline), std::move(done));
    });
    // Without this check a cancelled wait would go round the loop and arm another notification.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return kavlo::fail("the wait for the channel was cancelled");
  }
}

namespace {

// What the proxied and the direct attempt have in common. connect_with works on a copy of args, so
// proxy settings from the first attempt do not leak into the second.
struct ChannelPlan {
  std::string target;  // "host:port"
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
};

// Null for codes outside the table; the caller then shows the phrase that the proxy sent.
const char* reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// gRPC's own HTTP CONNECT handshaker runs the tunnel the channel uses, but
// its failures only surface as a channel that does not connect. This first
// asks the proxy for the same tunnel (and closes it at once), so that a proxy
// that is down or refuses reports why, in this program's own texts.
asio::awaitable<kavlo::Status> probe_proxy_tunnel(const ProxyConfig& proxy, const std::string& authority,
                                                  std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using asio::ip::tcp;
  // A line break in the value would end the header early and let the rest be read as further
  // headers. The explicit length 3 keeps the NUL in the search set, since a plain literal would
  // stop before it.
  if (proxy.authorization && proxy.authorization->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return kavlo::fail("Invalid proxy request: invalid HTTP header value");
  auto ex = co_await asio::this_coro::executor;
  // The closure is held in a named variable because the coroutine uses its captures after each
  // suspension; it has to live until the await below is over.
  auto body = [&]() -> asio::awaitable<kavlo::Status> {
    std::string host = proxy.host;
    // Brackets are URL syntax, and the resolver wants the bare address: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(ex);
    auto [rerr, results] =
        co_await resolver.async_resolve(host, std::to_string(proxy.port), asio::experimental::as_tuple(asio::use_awaitable));
    if (rerr || results.empty()) co_return kavlo::fail("Failed to connect to proxy: could not resolve to any address");
    tcp::socket sock(ex);
    // Tries the resolved addresses in order until one accepts, so the error reported is that of
    // the last attempt.
    auto [cerr, ep] = co_await asio::async_connect(sock, results, asio::experimental::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cerr) co_return kavlo::fail(fmt::format("Failed to connect to proxy: {}", cerr.message()));
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (proxy.authorization) req += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
    req += "\r\n";
    auto [werr, n] = co_await asio::async_write(sock, asio::buffer(req), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (werr) co_return kavlo::fail(fmt::format("Proxy HTTP error: {}", werr.message()));
    // Caps the response header at 16 KiB; a proxy that sends more without a blank line ends in a
    // read error instead of growing the buffer.
    asio::streambuf buf(16384);
    auto [herr, hn] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
    (void)hn;
    if (herr)
      co_return kavlo::fail(fmt::format("Proxy HTTP error: {}", herr == asio::error::eof
                                                                    ? std::string("connection closed before message completed")
                                                                    : herr.message()));
    std::istream in(&buf);
    std::string version, reason;
    int code = 0;
    in >> version >> code;
    std::getline(in, reason);
    // If the status is not a number, extraction leaves code at 0 and the range check rejects the
    // answer.
    if (!version.starts_with("HTTP/1.") || code < 100 || code > 999)
      co_return kavlo::fail("Proxy HTTP error: invalid HTTP response from the proxy");
    // Other 2xx codes are refused as well. A 407 reads "Proxy CONNECT failed: 407 Proxy
    // Authentication Required", whatever wording the proxy used.
    if (code != 200) {
      const char* canonical = reason_phrase(code);
      std::string shown = canonical ? canonical : std::string(trim_whitespace(reason));
      co_return kavlo::fail(fmt::format("Proxy CONNECT failed: {} {}", code, shown));
    }
    co_return kavlo::Status{};
  };
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  // The first side to finish cancels the other, so the timeout covers name resolution, connect,
  // write and read together. Index 0 holds the status from body, index 1 means that the timer won.
  auto r = co_await (body() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return kavlo::fail("Failed to connect to proxy: connection timed out");
  co_return std::get<0>(std::move(r));
}

asio::awaitable<kavlo::Result<ChannelPtr>> connect_with(const ChannelPlan& plan, std::chrono::milliseconds timeout,
                                                       const std::optional<ProxyConfig>& proxy) {
  grpc::ChannelArguments args = plan.args;
  if (proxy) {
    // gRPC's own HTTP CONNECT handshaker runs the tunnel; TLS runs inside it.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 1);
    args.SetString(GRPC_ARG_HTTP_PROXY, fmt::format("http://{}:{}", proxy->host, proxy->port));
    if (proxy->authorization)
      args.SetString("grpc.http_connect_headers", "Proxy-Authorization:" + *proxy->authorization);
  } else {
    // gRPC would otherwise pick up http_proxy & co. by itself.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  }
  ChannelPtr ch = grpc::CreateCustomChannel(plan.target, plan.creds, args);
  if (!ch) co_return kavlo::fail("the channel could not be created");
  // The deadline starts here, so each attempt gets the full timeout regardless of what an earlier
  // one used up.
  auto ready = co_await wait_channel_ready(ch, std::chrono::steady_clock::now() + timeout);
  if (!ready) co_return kavlo::fail(std::move(ready.error()));
  co_return ch;
}

}  // namespace

// Behind a proxy up to three phases run in sequence (probe, proxied connect, direct connect), each
// with its own connect_timeout, so 5 s can add up to about 15 s.
asio::awaitable<kavlo::Result<ChannelPtr>> connect_ostrel_channel(std::string url,
                                                                   std::chrono::milliseconds connect_timeout,
                                                                   std::chrono::milliseconds keepalive_interval,
                                                                   std::chrono::milliseconds keepalive_timeout,
                                                                   TlsRootMode tls_root_mode) {
  auto parsed = parse_backend_url(url);
  if (!parsed) co_return kavlo::fail(std::move(parsed.error()).context("Invalid Ostrel gRPC URL"));

  ChannelPlan plan;
  plan.target = parsed->authority();
  plan.args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, clamp_ms(connect_timeout));
  plan.args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_ms(keepalive_interval));
  plan.args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_ms(keepalive_timeout));
  // Keepalive pings go out even while no call is open. The setting after it lifts gRPC's limit on
  // pings without data, which would otherwise silence them on an idle channel.
  plan.args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  plan.args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Requests go out deflated; deflate is the one response encoding offered.
  plan.args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                   (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_DEFLATE));

  if (parsed->tls()) {
    grpc::SslCredentialsOptions ssl;
    switch (tls_root_mode) {
      case TlsRootMode::Native: ssl.pem_root_certs = load_native_roots().pem; break;
      case TlsRootMode::WebPki: ssl.pem_root_certs = webpki_roots_pem(); break;
      case TlsRootMode::Auto: {
        NativeRoots native = load_native_roots();
        // With at least one native certificate both root sets are trusted together. The fallback
        // is logged with both counts, which tells an empty store from one that failed to parse.
        if (native.cert_count > 0) {
          ssl.pem_root_certs = native.pem + "\n" + webpki_roots_pem();
        } else {
          KLOG_WARN(kTarget, "Ostrel gRPC TLS native roots unavailable; falling back to webpki roots",
                    {{"cert_count", native.cert_count}, {"error_count", native.error_count}});
          ssl.pem_root_certs = webpki_roots_pem();
        }
        break;
      }
    }
    plan.creds = grpc::SslCredentials(ssl);
    if (!plan.creds) co_return kavlo::fail("Failed to configure TLS for Ostrel gRPC");
    // The server name checked and sent is the URL's host.
    std::string host = parsed->host;
    // Certificates name an IPv6 address without brackets, so they are removed before the name is
    // used for the check.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    plan.args.SetSslTargetNameOverride(host);
  } else {
    plan.creds = grpc::InsecureChannelCredentials();
  }

  // Two levels to keep apart: !proxy means that the proxy setting is invalid, which ends the
  // connect without a direct attempt, while !*proxy means that none is configured.
  auto proxy = resolve_grpc_proxy(url);
  if (!proxy) co_return kavlo::fail(std::move(proxy.error()));

  if (!*proxy) {
    auto ch = co_await connect_with(plan, connect_timeout, std::nullopt);
    if (!ch) co_return kavlo::fail(std::move(ch.error()).context("Failed to connect to Ostrel gRPC endpoint"));
    co_return ch;
  }

  // Placeholder for a type that must hold something; both branches below replace it.
  kavlo::Result<ChannelPtr> via = kavlo::fail("unreachable");
  // Named: GCC 12 destroys temporaries passed to a coroutine twice.
  const std::string authority = parsed->authority();
  if (auto probe = co_await probe_proxy_tunnel(**proxy, authority, connect_timeout); !probe)
    via = kavlo::fail(std::move(probe.error()));
  else
    via = co_await connect_with(plan, connect_timeout, *proxy);
  if (via) co_return via;
  kavlo::Error proxy_error = std::move(via.error()).context("Failed to connect to Ostrel gRPC endpoint via proxy");
  KLOG_WARN(kTarget, "Ostrel gRPC proxy connection failed; trying direct fallback", {{"error", proxy_error.display()}});
  // Passing nullopt does more than omit the proxy: connect_with then turns off gRPC's own proxy
  // lookup, which would pick the same variables up again.
  auto direct = co_await connect_with(plan, connect_timeout, std::nullopt);
  if (direct) {
    KLOG_WARN(kTarget, "Ostrel gRPC proxy connection failed; direct fallback connected",
              {{"proxy_error", proxy_error.display()}});
    co_return direct;
  }
  kavlo::Error direct_error = std::move(direct.error()).context("Failed to connect to Ostrel gRPC endpoint directly");
  // Both errors are kept, so the caller can see why the proxy failed and why the direct attempt
  // did too.
  co_return kavlo::fail(OstrelProxyAndDirectConnectError(std::move(proxy_error), std::move(direct_error)).to_error());
}

}  // namespace vantro::session_runtime::backend
